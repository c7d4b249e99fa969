#!/usr/bin/env bash
# Runs the session benchmarks against a fresh appliance, in a private network
# namespace with its own rpcbind (tests/support/isolate.sh), and prints their table.
#   bench/sessions/run.sh [BUILD_DIR] [-- benchmark options: --pairs N --seconds S]
# ZANDONFS_APPLIANCE_ARGS adds options to the appliance's command line (e.g. "--threads 256").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

if [ "${1:-}" = --inside ]; then
  shift
  bench_programs "$1" sessions zandonfs-bench-sessions; shift
  work=$(mktemp -d /tmp/zandonfs-bench-sessions.XXXXXX)
  # shellcheck disable=SC2086 # the options are words
  bench_start_appliance "$work" --journal "$work/journal" ${ZANDONFS_APPLIANCE_ARGS:-}
  echo "plug-in: $plugin"
  "$bench" --plugin "$plugin" --export-dir "$work/vol1" --journal "$work/journal" "$@"
  exit 0
fi

bench_isolate "$here/run.sh" "$@"
