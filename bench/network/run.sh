#!/usr/bin/env bash
# Runs the network benchmark (a clone, STATX and the support query with and
# without random loss) in a private network namespace with its own rpcbind
# (tests/support/isolate.sh), where the loss rule may be set, and prints its table.
#   bench/network/run.sh [BUILD_DIR] [-- benchmark options: --rounds N --queries N --loss PERCENT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

if [ "${1:-}" = --inside ]; then
  shift
  bench_programs "$1" network zandonfs-bench-network; shift
  export ZANDONFS_APPLIANCE=$appliance ZANDONFS_PLUGIN=$plugin
  exec "$bench" "$@"
fi

command -v nft >/dev/null || { echo "run.sh: nft (nftables) is missing; tests/install-deps.sh installs it" >&2; exit 1; }
bench_isolate "$here/run.sh" "$@"
