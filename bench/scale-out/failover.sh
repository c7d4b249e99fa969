#!/usr/bin/env bash
# A head fails while the host's operations run: once a clone, a reservation
# and THREADS threads of COUNT STATX are under way through 10.77.0.100 (head
# a), the address moves to head b (removed from a, added to b, a gratuitous
# ARP from b) and head a's appliance on it is killed.  Then every operation
# must have succeeded: the clone byte-exact, the reservation fully allocated,
# every STATX right.  Prints "failover:" lines (the seconds each operation
# took, whether it spanned the move) and exits 0 when all is right, 1 when
# not.  Runs inside the rig:
#   bench/scale-out/rig.sh [--small] BUILD_DIR bench/scale-out/failover.sh [SRC_MIB RESERVE_MIB THREADS COUNT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=ops.sh
source "$here/ops.sh"
src_mib=${1:-1024}
reserve_mib=${2:-1024}
threads=${3:-16}
count=${4:-100}
service=$RIG_NET.100
out=$RIG_WORK/failover
mkdir -p "$out"

make_files "$src_mib" "$reserve_mib" "$threads"
failover_round "$service"
echo "failover: moved $service from head a to head b, head a's appliance killed"
failed=0
check_ops | sed 's/^/failover: /'
[ "${PIPESTATUS[0]}" = 0 ] || failed=1
summarise | while read -r op rest; do
  echo "failover: $op $rest"
done
[ $failed = 0 ] && echo "failover: every operation right"
exit $failed
