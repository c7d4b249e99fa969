#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the C and C++ sources of ours that a
# configured build compiles: the tracked .c and .cpp files listed in its
# compilation database (default build/x64, which the x64 preset configures
# with one).  A file is read only with the database of a build that compiles
# it, so files of other presets are checked only with their own database:
# the fuzz harnesses (tests/fuzz/, built only by the clang fuzz preset) are
# checked with FUZZ_BUILD_DIR (default build/fuzz) when its
# compile_commands.json exists (cmake --preset fuzz), and left out otherwise.
# Generated protocol code is left out (it is not tracked).  Exits 1 when
# clang-tidy reports anything.
#   tools/lint/run-clang-tidy.sh [BUILD_DIR [FUZZ_BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/x64}
fuzz=${2:-build/fuzz}

if ! command -v clang-tidy >/dev/null; then
  echo "run-clang-tidy.sh: clang-tidy is not installed (apt-get install clang-tidy)" >&2
  exit 1
fi
if ! command -v python3 >/dev/null; then
  echo "run-clang-tidy.sh: python3 is needed to read the compilation database" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "run-clang-tidy.sh: $build/compile_commands.json is missing; configure first (cmake --preset x64)" >&2
  exit 1
fi

# The sources a compilation database lists, as paths relative to the top of
# the work tree, one a line.
database_files() {
  python3 -c '
import json, os, sys
top = os.path.realpath(".")
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry.get("directory", "."), entry["file"]))
    if path.startswith(top + os.sep):
        seen.add(os.path.relpath(path, top))
print("\n".join(sorted(seen)))
' "$1/compile_commands.json"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git ls-files -- '*.c' '*.cpp' | sort >"$tmp/tracked"
database_files "$build" | comm -12 "$tmp/tracked" - >"$tmp/build"
: >"$tmp/fuzz"
if [ -f "$fuzz/compile_commands.json" ] && [ "$(realpath "$fuzz")" != "$(realpath "$build")" ]; then
  database_files "$fuzz" | comm -12 "$tmp/tracked" - | comm -23 - "$tmp/build" | { grep '^tests/fuzz/' || true; } >"$tmp/fuzz"
fi
sort "$tmp/build" "$tmp/fuzz" | comm -23 "$tmp/tracked" - >"$tmp/left-out"

jobs=$(nproc 2>/dev/null || echo 2)
out=$tmp/out
: >"$out"
# The generated headers must exist before the sources that include them are read.
cmake --build "$build" --target zandonfs_protocol_gen >/dev/null
xargs -r -P "$jobs" -n 4 clang-tidy -p "$build" --quiet <"$tmp/build" 2>/dev/null >>"$out" || true
if [ -s "$tmp/fuzz" ]; then
  cmake --build "$fuzz" --target zandonfs_protocol_gen >/dev/null
  xargs -r -P "$jobs" -n 1 clang-tidy -p "$fuzz" --quiet <"$tmp/fuzz" 2>/dev/null >>"$out" || true
fi
if [ -s "$tmp/left-out" ]; then
  echo "run-clang-tidy.sh: not checked, in no compilation database here (configure their preset):" \
    "$(paste -sd ' ' "$tmp/left-out")" >&2
fi
if grep -qE '(warning|error):' "$out"; then
  cat "$out"
  echo "run-clang-tidy.sh: $(grep -cE '(warning|error):' "$out") findings" >&2
  exit 1
fi
echo "clang-tidy: $(cat "$tmp/build" "$tmp/fuzz" | wc -l) files, no findings"
