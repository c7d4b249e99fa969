#!/usr/bin/env bash
# Runs the transport benchmark (zandonfs-bench-transport) one part at a time,
# each in a private network namespace with its own rpcbind
# (tests/support/isolate.sh) and a fresh host process, so that no part's loss
# rule, registrations or round-trip estimates reach the next; then prints the
# table of every part's rows.
#   bench/network/run-transport.sh [BUILD_DIR] [-- benchmark options: --quick --part PART ... (see --help)]
# The parts are those given with --part (all of them when none is given), in order.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

if [ "${1:-}" = --inside ]; then
  shift
  bench_programs "$1" network zandonfs-bench-transport; shift
  export ZANDONFS_APPLIANCE=$appliance ZANDONFS_PLUGIN=$plugin
  exec "$bench" "$@"
fi

command -v nft >/dev/null || { echo "run-transport.sh: nft (nftables) is missing; tests/install-deps.sh installs it" >&2; exit 1; }
build=${1:-$bench_root/build/x64}
[ $# -gt 0 ] && shift
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)

# The parts asked for leave the other options as they are.
parts=() options=()
while [ $# -gt 0 ]; do
  case $1 in
    --part) [ $# -gt 1 ] || { echo "run-transport.sh: --part needs a part" >&2; exit 2; }; parts+=("$2"); shift ;;
    --part=*) parts+=("${1#--part=}") ;;
    -h | --help) exec bash "$here/run-transport.sh" --inside "$build" --help ;;
    *) options+=("$1") ;;
  esac
  shift
done
[ ${#parts[@]} -gt 0 ] || parts=(loss5 never loss20 loss40 held refused restart)

rows=$(mktemp "${TMPDIR:-/tmp}/zandonfs-transport-rows.XXXXXX")
trap 'rm -f "$rows"' EXIT
status=0
for part in "${parts[@]}"; do
  bash "$bench_root/tests/support/isolate.sh" bash "$here/run-transport.sh" --inside "$build" \
    --part "$part" --rows "$rows" "${options[@]}" | sed -un '/^measure /,$!p' || status=1
done
echo
echo "=== every part"
bash "$here/run-transport.sh" --inside "$build" --table-from "$rows"
exit $status
