#!/usr/bin/env bash
# Two commits side by side in one run: builds each (its own source and build
# tree under $COMPARE_DIR), then runs fold_bench of both in turn, round after
# round, and scrape_bench (this checkout's) with both exporters serving one
# simulator and scraped in turn. Prints each case's medians and the ratio
# HEAD / BASE: below 1 HEAD is faster.
#
#   bench/compare.sh BASE [HEAD]      (HEAD: the commit checked out here)
#
# Settings from the environment:
#   COMPARE_ROUNDS  fold_bench rounds, each running both in turn (default 5)
#   COMPARE_FILTER  the fold_bench cases (a --benchmark_filter; default the
#                   100,000-machine answer and its floors)
#   COMPARE_RUNS    scrape_bench runs a case (default 9)
#   COMPARE_CASES   scrape_bench cases (default big,small,stock; "" skips)
#   COMPARE_DIR     where the trees go (default $TMPDIR/tovo-compare)
#
# A commit whose fold_bench does not build (an old one) is compared by its
# scrapes alone. Run it on a quiet machine: every figure is a median of runs
# taken in turn, which evens out slow drifts but not a busy neighbour.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: bench/compare.sh BASE [HEAD]"
base=$(git rev-parse --verify "${1:?$usage}^{commit}")
head=$(git rev-parse --verify "${2:-HEAD}^{commit}")
dir=${COMPARE_DIR:-${TMPDIR:-/tmp}/tovo-compare}
rounds=${COMPARE_ROUNDS:-5}
filter=${COMPARE_FILTER:-'^BM_(Floor|StdCount|FoldVirtualMachines)[A-Za-z]*/vm100k$'}
runs=${COMPARE_RUNS:-9}
cases=${COMPARE_CASES-big,small,stock}
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/tmp}/.cache/ccache}

# Builds commit $1 into $dir/$1; says whether its fold_bench built.
build() {
  local sha=$1 src=$dir/$1/src bld=$dir/$1/build
  if [ ! -f "$src/CMakeLists.txt" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    git archive "$sha" | tar -x -C "$src"
  fi
  if [ ! -f "$bld/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTOVO_BUILD_TESTS=OFF -DTOVO_BUILD_BENCH=ON >/dev/null
  fi
  echo "building ${sha:0:12} in $bld" >&2
  cmake --build "$bld" --target tovo-mg-exporter >&2
  if ! cmake --build "$bld" --target fold_bench >"$bld/fold_bench.log" 2>&1; then
    echo "  fold_bench of ${sha:0:12} does not build (see $bld/fold_bench.log)" >&2
  fi
}
build "$base"
build "$head"
base_bld=$dir/$base/build
head_bld=$dir/$head/build

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
if [ -x "$base_bld/bench/fold_bench" ] && [ -x "$head_bld/bench/fold_bench" ]; then
  for ((r = 1; r <= rounds; r++)); do
    for side in base head; do
      bld=${side}_bld
      echo "fold_bench round $r of $rounds: $side" >&2
      "${!bld}/bench/fold_bench" --benchmark_filter="$filter" \
        --benchmark_format=json --benchmark_out_format=json \
        --benchmark_out="$results/$side-$r.json" >/dev/null
    done
  done
  python3 - "$results" "$rounds" "${base:0:12}" "${head:0:12}" <<'EOF'
import json, os, statistics, sys
results, rounds, base, head = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
values = {}  # (side, name, figure) -> [values]
names = []
for side in ("base", "head"):
    for r in range(1, rounds + 1):
        with open(os.path.join(results, "%s-%d.json" % (side, r))) as f:
            for b in json.load(f)["benchmarks"]:
                name = b["name"]
                if name not in names:
                    names.append(name)
                for figure in ("cpu_time", "x_std_count", "x_floor"):
                    if figure in b:
                        values.setdefault((side, name, figure), []).append(b[figure])
print("\nfold_bench, %d rounds each in turn: %s (base) and %s (head); medians\n"
      % (rounds, base, head))
print("| case | figure | base | head | head / base |")
print("|---|---|---:|---:|---:|")
for name in names:
    for figure in ("cpu_time", "x_std_count", "x_floor"):
        b, h = values.get(("base", name, figure)), values.get(("head", name, figure))
        if not b or not h:
            continue
        mb, mh = statistics.median(b), statistics.median(h)
        print("| %s | %s | %.3f | %.3f | %.2f |" % (name, figure, mb, mh, mh / mb))
EOF
else
  echo "fold_bench is not built for both commits: the fold is not compared" >&2
fi

if [ -n "$cases" ]; then
  python3 bench/scrape_bench.py --exporter "$head_bld/src/cmd/tovo-mg-exporter" \
    --base "$base_bld/src/cmd/tovo-mg-exporter" --runs "$runs" --cases "$cases"
fi
