#!/usr/bin/env bash
# Configures and builds into build/ (or $TOVO_BUILD_DIR); extra arguments go
# to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOVO_BUILD_DIR:-build}
# ccache needs a home for its cache, which a bare CI environment may lack.
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/tmp}/.cache/ccache}
jobs=${TOVO_JOBS:-$(nproc)}
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" "${generator[@]}" "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake -S . -B "$build_dir" "$@" >/dev/null
fi
cmake --build "$build_dir" -j "$jobs"
