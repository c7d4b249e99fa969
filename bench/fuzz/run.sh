#!/usr/bin/env bash
# Runs every reply decoder harness (tests/fuzz) for a million executions or
# more, several at a time, each from its seeds in a fresh corpus, and prints
# per harness the executions done, their rate and whether anything was found.
#   bench/fuzz/run.sh [BUILD_DIR] [-- RUNS]
# Without BUILD_DIR the fuzz preset is configured and built first.  Findings
# are kept in BUILD_DIR/tests/fuzz/findings/; the exit status is 1 when any.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

build=
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  build=$(cd "$1" && pwd)
  shift
fi
[ "${1:-}" = -- ] && shift
runs=${1:-1000000}

if [ -z "$build" ]; then
  build=$root/build/fuzz
  (cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz >/dev/null)
fi
manifest=$build/tests/fuzz/harnesses.txt
seeds=$build/tests/fuzz/seeds
findings=$build/tests/fuzz/findings
[ -f "$manifest" ] && [ -d "$seeds" ] || { echo "run.sh: no harnesses in $build (cmake --build --preset fuzz)" >&2; exit 1; }
mkdir -p "$findings"

work=$(mktemp -d /tmp/zandonfs-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

jobs=$(nproc 2>/dev/null || echo 2)
echo "$runs runs per harness, $jobs at a time"
types=()
while read -r type program; do
  [ -n "$type" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  types+=("$type")
  mkdir -p "$work/corpus/$type"
  (
    start=$(date +%s.%N)
    rc=0
    "$program" -runs="$runs" -print_final_stats=1 -artifact_prefix="$findings/$type-" \
      "$work/corpus/$type" $([ -d "$seeds/$type" ] && echo "$seeds/$type") >"$work/$type.log" 2>&1 || rc=$?
    end=$(date +%s.%N)
    echo "$rc $start $end" >"$work/$type.status"
  ) &
done <"$manifest"
wait

found=0
printf '%-22s %12s %10s %9s  %s\n' harness executions "exec/s" seconds result
for type in "${types[@]}"; do
  read -r rc start end <"$work/$type.status"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$type.log" | tail -n 1)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  rate=$(awk -v n="${execs:-0}" -v a="$start" -v b="$end" 'BEGIN { printf "%d", (b > a ? n / (b - a) : 0) }')
  if [ "$rc" = 0 ]; then
    result="nothing found"
  else
    found=1
    summary=$(grep -m 1 -E '^SUMMARY: |ERROR: libFuzzer' "$work/$type.log" || echo "exit status $rc")
    artifact=$(sed -n 's/.*Test unit written to //p' "$work/$type.log" | head -n 1)
    result="FOUND: $summary${artifact:+ ($artifact)}"
  fi
  printf '%-22s %12s %10s %9s  %s\n' "$type" "${execs:-?}" "$rate" "$seconds" "$result"
done
exit $found
