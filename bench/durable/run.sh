#!/usr/bin/env bash
# Runs the stable-storage benchmark (the offloaded 2 GiB clone and reservation
# against copy_file_range and FALLOC_FL_ZERO_RANGE, each plus fdatasync, and the
# clone against the kernel copying the same chunks with write-behind, on the
# same disk) in a private network namespace with its own rpcbind
# (tests/support/isolate.sh), and prints its table.
#   bench/durable/run.sh [BUILD_DIR] [-- benchmark options: --rounds N --json FILE]
# The files go to a fresh directory under $ZANDONFS_DURABLE_DIR (/var/tmp by
# default), which must be on a real disk with 3 times the size free; it is
# removed after.  ZANDONFS_DURABLE_MIB sets the size (2048 MiB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

if [ "${1:-}" = --inside ]; then
  shift
  bench_programs "$1" durable zandonfs-bench-durable; shift
  export ZANDONFS_APPLIANCE=$appliance ZANDONFS_PLUGIN=$plugin
  base=${ZANDONFS_DURABLE_DIR:-/var/tmp}
  free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
  size_mib=${ZANDONFS_DURABLE_MIB:-2048}
  [ "$free_kib" -ge $((3 * size_mib * 1024)) ] ||
    { echo "run.sh: $base has less than $((3 * size_mib)) MiB free" >&2; exit 1; }
  dir=$(mktemp -d "$base/zandonfs-durable-XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  "$bench" --dir "$dir" --size-mib "$size_mib" "$@"
  exit 0
fi

bench_isolate "$here/run.sh" "$@"
