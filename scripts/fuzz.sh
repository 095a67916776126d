#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a given time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs go to build-fuzz/corpus/TARGET (the checked-in seeds stay
# small); crashes to build-fuzz/findings/TARGET. Copy a finding into
# fuzz/corpus/TARGET once fixed: the normal test run replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(flags_fuzz template_fuzz negotiation_fuzz path_fuzz layout_fuzz answer_fuzz
           request_fuzz)
fi

scripts/install-deps.sh
if [ ! -f build-fuzz/CMakeCache.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVO_FUZZ=ON -DTOVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build-fuzz -j "${TOVO_JOBS:-$(nproc)}" --target "${targets[@]}"

summary=()
for t in "${targets[@]}"; do
  bin=$(find build-fuzz/src -name "$t" -type f -perm -u+x | head -n1)
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  log="build-fuzz/findings/$t.log"
  echo "== $t: ${seconds}s"
  set +e
  "$bin" "build-fuzz/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" \
    -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  found=$(find "build-fuzz/findings/$t" -type f | wc -l)
  summary+=("$t: $runs executions, $found findings, exit $rc")
done
printf '%s\n' "${summary[@]}"
