#!/usr/bin/env bash
# Builds the scale-out rig (rig.sh), runs the benchmark in it (measure.sh),
# tears the rig down and prints the table; with --docs it also puts the
# section into docs/offload-savings.md and the plot beside it.
#   bench/scale-out/run.sh [BUILD_DIR] [--docs] [-- SRC_MIB RESERVE_MIB THREADS COUNT REPS]
# Defaults: a 1 GiB clone, a 1 GiB reservation, 16 threads of 100 STATX, 3 rounds.
# Needs root, /dev/fuse, loop devices and GlusterFS (glusterfs-server, glusterfs-client), iputils-arping.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/x64
if [ $# -gt 0 ] && [ "$1" != --docs ] && [ "$1" != -- ]; then
  build=$1
  shift
fi
docs=()
if [ "${1:-}" = --docs ]; then
  docs=(--docs "$root/docs")
  shift
fi
[ "${1:-}" = -- ] && shift
results=$root/bench/results/scale-out
mkdir -p "$results"
ZANDONFS_SCALE_OUT_RESULTS=$results "$here/rig.sh" "$build" "$here/measure.sh" "$@"
/usr/bin/python3 "$here/report.py" --results "$results" "${docs[@]}"
