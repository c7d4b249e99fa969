#!/usr/bin/env bash
# Runs the request-path benchmark against a fresh appliance (no journal, as
# deployed), in a private network namespace with its own rpcbind
# (tests/support/isolate.sh), and prints its table.
#   bench/appliance_rpc/run.sh [BUILD_DIR] [-- benchmark options: --seconds S --reps N --calls N]
# ZANDONFS_APPLIANCE_ARGS adds options to the appliance's command line (e.g. "--threads 4").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

if [ "${1:-}" = --inside ]; then
  shift
  bench_programs "$1" appliance_rpc zandonfs-bench-appliance-rpc; shift
  work=$(mktemp -d /tmp/zandonfs-bench-rpc.XXXXXX)
  # shellcheck disable=SC2086 # the options are words
  bench_start_appliance "$work" ${ZANDONFS_APPLIANCE_ARGS:-}
  echo "appliance: $appliance"
  echo "plug-in:   $plugin"
  "$bench" --plugin "$plugin" --export-dir "$work/vol1" --appliance-pid "$appliance_pid" "$@"
  exit 0
fi

bench_isolate "$here/run.sh" "$@"
