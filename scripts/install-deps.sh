#!/usr/bin/env bash
# Installs the Debian packages the exporter needs: with --demo only what
# building it and running the demo take (scripts/run-demo.sh), otherwise
# also what the tests take (scripts/test.sh): GoogleTest, Google Benchmark,
# Prometheus and the blackbox exporter, a browser, systemd's tools, the
# Debian packaging tools, clang-format and clang-tidy for the layout and
# naming checks.
# Quiet and quick when everything is already there.
set -euo pipefail

usage="usage: $0 [--demo]"
demo_only=
case "${1:-}" in
  "") ;;
  --demo) demo_only=1 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

# Build the exporter, run it against the bundled simulator.
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-system-dev
  libcurl4-openssl-dev libssl-dev
  libsimdjson-dev
  libprotobuf-dev protobuf-compiler
  libfmt-dev zlib1g-dev
  python3 curl
)
if [ -z "$demo_only" ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    ca-certificates openssl
    prometheus prometheus-blackbox-exporter
    chromium systemd dpkg-dev debhelper lintian python3-yaml groff-base man-db
    clang-format clang-tidy
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # The prometheus package starts a service on install where an init system
  # runs; policy-rc.d keeps installs quiet on machines without one.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
