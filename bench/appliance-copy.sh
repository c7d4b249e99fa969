#!/usr/bin/env bash
# The appliance's copy of a 2 GiB file (procedure 30, 16 chunks of 128 MiB)
# against copy_file_range of the same file on the same disk, side by side.
#   bench/appliance-copy.sh [BUILD_DIR] [ROUNDS]     (default build/x64, 5 rounds)
# The files go to $TMPDIR (or /tmp), which must have 6 GiB free.
set -euo pipefail
build=${1:-$(dirname "$0")/../build/x64}
rounds=${2:-5}
dir=$(mktemp -d "${TMPDIR:-/tmp}/zandonfs-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/bench/appliance/zandonfs-bench-appliance-copy" "$build/appliance/zandonfs-appliance" "$dir" "$rounds"
