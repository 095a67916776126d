#!/usr/bin/env bash
# Fails when a C++ file of the exporter (src/, bench/, tests/testing/) is laid
# out otherwise than .clang-format says, naming each place. Exits 77, which
# CTest counts as a skip, where clang-format is missing or is not version 14:
# the tree is laid out by 14, and other versions break some lines elsewhere.
# To fix the layout: clang-format -i <file>...
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "$clang_format not found: layout not checked" >&2
  exit 77
fi
version=$("$clang_format" --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "layout not checked: the tree is laid out by clang-format 14, not $version" >&2
  exit 77
fi

mapfile -t files < <(find src bench tests/testing -type f \( -name '*.cc' -o -name '*.h' \) | sort)
if "$clang_format" --dry-run -Werror "${files[@]}"; then
  echo "${#files[@]} files laid out as .clang-format says"
else
  echo "some files differ from .clang-format; lay them out with: $clang_format -i <file>..." >&2
  exit 1
fi
