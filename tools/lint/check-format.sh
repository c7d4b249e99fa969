#!/usr/bin/env bash
# Checks every tracked C and C++ file against the house style (the root
# .clang-format, the one style of the whole tree).  Prints what would change and
# exits 1 when anything is out of style; `tools/lint/check-format.sh --fix`
# rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang-format >/dev/null; then
  echo "check-format.sh: clang-format is not installed (apt-get install clang-format)" >&2
  exit 1
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format.sh: $(pwd) is not a git work tree, so the tracked files are unknown" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files in the house style"
