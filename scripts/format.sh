#!/usr/bin/env bash
# Formats the C++ sources (src/, cmd/, bench/, fuzz/) with clang-format and the tree's
# .clang-format, in place; with --check, changes nothing and fails listing the files that are not
# formatted (and the first lines of what would change).
#
#   scripts/format.sh [--check] [file...]
#
# Without files it takes every C++ source git tracks in those folders.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/install-deps.sh)" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- src cmd bench fuzz | grep -E '\.(cpp|cc|h|hpp)$')
fi

if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r clang-format -i --style=file
  exit 0
fi

# One clang-format run over every file; it names each file it would change.
mapfile -t unformatted < <(clang-format --style=file --dry-run --Werror --ferror-limit=1 "${files[@]}" 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ "${#unformatted[@]}" -gt 0 ]; then
  # What would change, for the first few.
  for f in "${unformatted[@]:0:3}"; do
    clang-format --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - | head -20 || true
  done
  printf '%s\n' "${unformatted[@]}"
  echo "${#unformatted[@]} file(s) not formatted; run scripts/format.sh" >&2
  exit 1
fi
echo "${#files[@]} files formatted"
