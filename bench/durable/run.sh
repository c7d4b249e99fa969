#!/usr/bin/env bash
# Runs the stable-storage benchmark (the offloaded 2 GiB clone and reservation
# against copy_file_range and FALLOC_FL_ZERO_RANGE, each plus fdatasync, on
# the same disk) in a private network namespace with its own rpcbind
# (tests/support/isolate.sh), and prints its table.
#   bench/durable/run.sh [BUILD_DIR] [-- benchmark options: --rounds N]
# The files go to a fresh directory under $ZANDONFS_DURABLE_DIR (/var/tmp by
# default), which must be on a real disk with 6 GiB free; it is removed after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = --inside ]; then
  shift
  build=$1; shift
  find_one() { find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -n 1; }
  ZANDONFS_APPLIANCE=$(find_one zandonfs-appliance)
  bench=$build/bench/durable/zandonfs-bench-durable
  [ -x "$bench" ] || bench=$(find_one zandonfs-bench-durable)
  ZANDONFS_PLUGIN=$(find "$build" -name 'libzandonfs-vaai-plugin.so' | head -n 1)
  for f in "$ZANDONFS_APPLIANCE" "$bench" "$ZANDONFS_PLUGIN"; do
    [ -n "$f" ] || { echo "run.sh: build the appliance, the plug-in and zandonfs-bench-durable in $build first" >&2; exit 1; }
  done
  export ZANDONFS_APPLIANCE ZANDONFS_PLUGIN
  base=${ZANDONFS_DURABLE_DIR:-/var/tmp}
  free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
  [ "$free_kib" -ge $((6 * 1024 * 1024)) ] || { echo "run.sh: $base has less than 6 GiB free" >&2; exit 1; }
  dir=$(mktemp -d "$base/zandonfs-durable-XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  "$bench" --dir "$dir" "$@"
  exit 0
fi

build=${1:-$root/build/x64}
[ $# -gt 0 ] && shift
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)
exec bash "$root/tests/support/isolate.sh" bash "$here/run.sh" --inside "$build" "$@"
