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

make_files "$src_mib" "$reserve_mib" "$threads" "$RIG_MNT"
reset_ops
start_clone "$service"
start_statx "$service"

# The reservation starts once the clone has made its destination and is copying into it, and the address moves
# at once: all three are in flight (a reservation on this volume takes a tenth of a second, so it may send
# all of its chunks on one side of the move).
for _ in $(seq 1 2000); do
  size=$(rig_head a stat -c %s "$RIG_MNT/dst.img" 2>/dev/null || echo 0)
  [ "$size" -gt 0 ] && break
  sleep 0.005
done
start_reserve "$service"
rig_move "$service" a b
moved=$(now_ns)
kill -KILL "$(cat "$base/a/appliance-$service.pid")"
echo "failover: moved $service from head a to head b, head a's appliance killed"
wait "${pids[@]}"

failed=0
fail() {
  echo "failover: FAILED: $*"
  failed=1
}
while read -r op start end rc; do
  [ "$rc" = 0 ] || fail "$op exited $rc: $(tail -n 3 "$out/$op.out" 2>/dev/null | tr '\n' ' ')"
done <"$out/times"
[ -e "$out/statx.wrong" ] && fail "$(head -n 3 "$out/statx.wrong")"
rig_head b cmp -s "$RIG_MNT/src.img" "$RIG_MNT/dst.img" || fail "the clone is not byte-exact"
read -r blocks unit bytes < <(rig_head b stat -c '%b %B %s' "$RIG_MNT/reserve.img")
[ $((blocks * unit)) -ge "$bytes" ] || fail "the reservation holds $((blocks * unit)) of $bytes bytes"

summarise | while read -r op rest; do
  echo "failover: $op $rest"
done
python3 - "$out/times" "$moved" <<'EOF'
import sys
moved = int(sys.argv[2])
rows = [l.split() for l in open(sys.argv[1])]
for op in ("clone", "reserve", "statx"):
    spans = [r for r in rows if r[0] == op and int(r[1]) <= moved <= int(r[2])]
    print("failover: %s calls across the move: %d" % (op, len(spans)))
EOF
[ $failed = 0 ] && echo "failover: every operation right"
exit $failed
