#!/usr/bin/env bash
# Fails when a name in the exporter's C++ code (src/, bench/, fuzz/) breaks
# the naming rules of .clang-tidy (Google's style), naming each place.
# Usage: scripts/check-naming.sh BUILD_DIR (the build directory holds the
# compile_commands.json that says how each file is compiled). Exits 77,
# which CTest counts as a skip, where clang-tidy 14 is missing.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
cd "$(dirname "$0")/.."

runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [ -z "$runner" ] || ! command -v clang-tidy >/dev/null; then
  echo "clang-tidy not found: names not checked" >&2
  exit 77
fi
if [[ ! $(clang-tidy --version) =~ version\ 14\. ]]; then
  echo "names not checked: the rules are written for clang-tidy 14" >&2
  exit 77
fi

out=$("$runner" -p "$build" -quiet -j "${TOVO_JOBS:-$(nproc)}" "$PWD/(src|bench|fuzz)/" 2>&1 || true)
findings=$(grep -E 'warning: .*\[readability-identifier-naming\]' <<<"$out" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "names break .clang-tidy's rules: rename them (clang-tidy -fix does most)" >&2
  exit 1
fi
if grep -qE 'error: ' <<<"$out"; then
  grep -E 'error: ' <<<"$out" | head -20
  echo "clang-tidy could not read every file" >&2
  exit 1
fi
echo "every name follows .clang-tidy's rules"
