#!/usr/bin/env bash
# Installs what is missing, builds, and runs the exporter against the bundled
# manager simulator serving a small sample cloud. Ctrl-C stops both.
#
# Only what the demo needs is installed and built: the exporter, without
# the tests, in build-demo/ (build/ is the test command's, with its tests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="build-demo"

scripts/install-deps.sh --demo
TOVO_BUILD_DIR=$build scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_BUILD_TESTS=OFF

# The exporter's default manager address is 127.0.0.1:8080, where the
# simulator listens.
python3 tools/simulator/simulator.py --port 8080 \
  --scenario tools/simulator/sample-cloud.json \
  --api-key demo-api-key --secret-key demo-secret-key >/dev/null 2>&1 &
sim=$!
exporter=
stop() {
  trap - INT TERM EXIT
  [ -n "$exporter" ] && kill "$exporter" 2>/dev/null || true
  kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "stopped"
}
trap stop INT TERM EXIT

for _ in $(seq 50); do
  curl -sf http://127.0.0.1:8080/_control/health >/dev/null 2>&1 && break
  sleep 0.1
done

# Started from build-demo/, so ../static holds the pages and ../logs the log.
(cd "$root/$build" && exec ./src/cmd/tovo-mg-exporter \
  --tovo-mg-name demo \
  --tovo-access-key demo-api-key \
  --tovo-secret-key demo-secret-key) &
exporter=$!

cat <<MSG

tovo-mg-exporter is serving the sample cloud:
  root page  http://127.0.0.1:9100/
  metrics    http://127.0.0.1:9100/metrics
  log        $root/logs/tovo-mg-exporter.log
Press Ctrl-C to stop the exporter and the simulator.

MSG
wait "$exporter"
