#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every C and C++ source of ours in a
# configured build (default build/x64, which the x64 preset configures with a
# compilation database).  Generated protocol code is left out.  Exits 1 when
# clang-tidy reports anything.
#   tools/lint/run-clang-tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/x64}

if ! command -v clang-tidy >/dev/null; then
  echo "run-clang-tidy.sh: clang-tidy is not installed (apt-get install clang-tidy)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "run-clang-tidy.sh: $build/compile_commands.json is missing; configure first (cmake --preset x64)" >&2
  exit 1
fi
# The generated headers must exist before the sources that include them are read.
cmake --build "$build" --target zandonfs_protocol_gen >/dev/null

mapfile -t files < <(git ls-files -- '*.c' '*.cpp')
jobs=$(nproc 2>/dev/null || echo 2)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null >"$out" || true
if grep -qE '(warning|error):' "$out"; then
  cat "$out"
  echo "run-clang-tidy.sh: $(grep -cE '(warning|error):' "$out") findings" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
