#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the x86-64, 32-bit
# and sanitizer configurations and the fuzz harnesses, and runs every test of
# each with CTest.  The AddressSanitizer preset stays last: its summary is the
# last line printed.
set -uo pipefail
cd "$(dirname "$0")/.."

bash tests/install-deps.sh || exit 1
bash tests/start-rpcbind.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
failed=0
presets=(x64 x86 tsan fuzz asan)
for preset in "${presets[@]}"; do
  echo "=== configure and build: $preset"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs"; }; then
    echo "=== build failed: $preset"
    failed=1
  fi
done
last=${presets[${#presets[@]}-1]}
for preset in "${presets[@]}"; do
  echo "=== tests: $preset"
  if [ "$preset" = "$last" ]; then
    # Nothing is printed after the last summary.
    ctest --preset "$preset" -j "$jobs"
    rc=$?
    [ $rc -ne 0 ] && failed=1
    exit $failed
  fi
  ctest --preset "$preset" -j "$jobs" || failed=1
done
