#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the project's .clang-format, in place.
#
#   tools/format.sh                 every tracked .cpp and .h file of the code folders
#   tools/format.sh FILE...         only these files
#   tools/format.sh --check [FILE...]
#                                   change nothing: print what would change and exit 1 if any
#
# The generated Unicode tables (*.inc) are never touched: their generator writes them.
# CLANG_FORMAT names another clang-format (the format build target passes the one configure
# found).
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
mode=(-i)
if [ "${1:-}" = --check ]; then
  mode=(--dry-run --Werror)
  shift
fi

folders=(base cli platform playlist scanner tests bench fuzz tools)
if [ "$#" -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files only, and of those only the ones still there (a deletion not yet committed).
  files=()
  while IFS= read -r f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}")
else
  # A source tree without its history: every .cpp and .h file of the same folders.
  mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
fi

if [ "${#files[@]}" -eq 0 ]; then
  echo "format.sh: no files to format" >&2
  exit 1
fi
"$clang_format" --style=file "${mode[@]}" -- "${files[@]}"
