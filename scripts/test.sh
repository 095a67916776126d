#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests, the
# simulator's own tests and the end-to-end tests against the real binary.
# TOVO_SANITIZE=address (ASan+UBSan) or =thread builds and tests a sanitizer
# build in build-<sanitizer>/ instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

sanitize=${TOVO_SANITIZE:-}
export TOVO_SANITIZE=$sanitize  # the end-to-end tests ask for it
if [ -n "$sanitize" ]; then
  export TOVO_BUILD_DIR=build-$sanitize
  scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DTOVO_SANITIZE="$sanitize"
else
  export TOVO_BUILD_DIR=build
  # The benchmarks are built (and none is run), so that a change that breaks
  # one fails here.
  scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_BUILD_BENCH=ON
fi

# A sanitizer report ends the process, so the end-to-end tests see a data
# race or memory fault in the exporter as a failure, not as stderr noise.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1 detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}

cd "$TOVO_BUILD_DIR"
ctest --output-on-failure -j "${TOVO_JOBS:-$(nproc)}" --timeout 600
