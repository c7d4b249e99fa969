#!/usr/bin/env bash
# Runs the network benchmark (a clone, STATX and the support query with and
# without random loss) in a private network namespace with its own rpcbind
# (tests/support/isolate.sh), where the loss rule may be set, and prints its table.
#   bench/network/run.sh [BUILD_DIR] [-- benchmark options: --rounds N --queries N --loss PERCENT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = --inside ]; then
  shift
  build=$1; shift
  find_one() { find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -n 1; }
  ZANDONFS_APPLIANCE=$(find_one zandonfs-appliance)
  bench=$build/bench/network/zandonfs-bench-network
  [ -x "$bench" ] || bench=$(find_one zandonfs-bench-network)
  ZANDONFS_PLUGIN=$(find "$build" -name 'libzandonfs-vaai-plugin.so' | head -n 1)
  for f in "$ZANDONFS_APPLIANCE" "$bench" "$ZANDONFS_PLUGIN"; do
    [ -n "$f" ] || { echo "run.sh: build the appliance, the plug-in and zandonfs-bench-network in $build first" >&2; exit 1; }
  done
  export ZANDONFS_APPLIANCE ZANDONFS_PLUGIN
  exec "$bench" "$@"
fi

build=${1:-$root/build/x64}
[ $# -gt 0 ] && shift
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)
command -v nft >/dev/null || { echo "run.sh: nft (nftables) is missing; tests/install-deps.sh installs it" >&2; exit 1; }
exec bash "$root/tests/support/isolate.sh" bash "$here/run.sh" --inside "$build" "$@"
