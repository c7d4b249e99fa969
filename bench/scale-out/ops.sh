# shellcheck shell=bash
# The host's operations against the rig, through zandonfs-host (the plug-in
# loaded as the host loads it), each timed: a clone, a reservation and
# threads of STATX.  Sourced by failover.sh and measure.sh inside rig.sh.
# Every timing line goes to $out/times: "OP START_NS END_NS STATUS".  The
# files live in $dir, reached by the command prefix $on (head a's mount by
# default; the local-disk case sets both).
on=(rig_head a)
dir=${RIG_MNT:-}

host_tool() {
  local appliance=$1
  shift
  "$RIG_HOST_TOOL" --plugin "$RIG_PLUGIN" --appliance "$appliance" --export /ds1 --mount /mnt/ds1 -q "$@"
}

now_ns() { date +%s%N; }

# timed OP APPLIANCE zandonfs-host ARGS...: one run, its times and exit status in $out/times, its output in $out/OP.out.
timed() {
  local op=$1 appliance=$2 start rc
  shift 2
  start=$(now_ns)
  host_tool "$appliance" "$@" >>"$out/$op.out" 2>&1
  rc=$?
  echo "$op $start $(now_ns) $rc" >>"$out/times"
  return 0
}

# statx_thread N COUNT APPLIANCE: COUNT STATX of the thread's own file, each checked against its size.
statx_thread() {
  local n=$1 count=$2 appliance=$3 i start rc text
  for i in $(seq 1 "$count"); do
    start=$(now_ns)
    text=$(host_tool "$appliance" statx --json "/mnt/ds1/statx/f$n" 2>&1)
    rc=$?
    # Each file is n+1 KiB long: a STATX that answers another size is wrong.
    if [ $rc = 0 ] && ! grep -q "\"totalBytes\": *$(((n + 1) * 1024))[,}]" <<<"$text"; then
      echo "statx of f$n: wrong figures: $text" >>"$out/statx.wrong"
      rc=99
    fi
    echo "statx $start $(now_ns) $rc" >>"$out/times"
  done
}

# The files the operations use, made through head a's mount: SRC_MIB of random data to clone, a sparse
# RESERVE_MIB file to reserve, and one small file per STATX thread.
make_files() {
  local src_mib=$1 reserve_mib=$2 threads=$3 n
  "${on[@]}" mkdir -p "$dir/statx"
  "${on[@]}" dd if=/dev/urandom of="$dir/src.img" bs=1M count="$src_mib" conv=fsync status=none
  for n in $(seq 0 $((threads - 1))); do
    "${on[@]}" truncate -s $(((n + 1) * 1024)) "$dir/statx/f$n"
  done
}

# The operations, each started in the background, its pid added to $pids; sessions are spread over the names
# given.  $threads and $count say how many STATX.
reset_ops() {
  pids=()
  rm -f "$out/times" "$out"/*.out "$out/statx.wrong"
  "${on[@]}" rm -f "$dir/dst.img" "$dir/reserve.img"
  "${on[@]}" truncate -s "${reserve_mib}M" "$dir/reserve.img"
}
start_clone() {
  timed clone "$1" clone /mnt/ds1/src.img /mnt/ds1/dst.img &
  pids+=($!)
}
start_reserve() {
  timed reserve "$1" reserve /mnt/ds1/reserve.img &
  pids+=($!)
}
start_statx() {
  local names=("$@") n
  for n in $(seq 0 $((threads - 1))); do
    statx_thread "$n" "$count" "${names[$((n % ${#names[@]}))]}" &
    pids+=($!)
  done
}

# All of them at once, and wait for all.
run_ops() {
  reset_ops
  start_clone "$1"
  start_reserve "${!#}"
  start_statx "$@"
  wait "${pids[@]}"
}

# Seconds an operation took, from $out/times: "OP seconds" for clone and reserve, and the STATX median and
# maximum.
summarise() {
  python3 - "$out/times" <<'EOF'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1])]
for op in ("clone", "reserve"):
    for r in rows:
        if r[0] == op:
            print("%s %.3f %s" % (op, (int(r[2]) - int(r[1])) / 1e9, r[3]))
st = [(int(r[2]) - int(r[1])) / 1e9 for r in rows if r[0] == "statx"]
bad = sum(1 for r in rows if r[0] == "statx" and r[3] != "0")
if st:
    span = (max(int(r[2]) for r in rows if r[0] == "statx") - min(int(r[1]) for r in rows if r[0] == "statx")) / 1e9
    print("statx %d %.4f %.4f %.1f %d" % (len(st), statistics.median(st), max(st), len(st) / span, bad))
EOF
}

# What must hold once the operations are done: each exited 0, every STATX right, the clone byte-exact, the
# reservation fully allocated.  Prints what is wrong; returns 1 then.
check_ops() {
  local bad=0 op start end rc blocks unit bytes
  while read -r op start end rc; do
    [ "$rc" = 0 ] || { echo "FAILED: $op exited $rc: $(tail -n 3 "$out/$op.out" 2>/dev/null | tr '\n' ' ')"; bad=1; }
  done <"$out/times"
  [ -e "$out/statx.wrong" ] && { echo "FAILED: $(head -n 3 "$out/statx.wrong")"; bad=1; }
  "${on[@]}" cmp -s "$dir/src.img" "$dir/dst.img" || { echo "FAILED: the clone is not byte-exact"; bad=1; }
  read -r blocks unit bytes < <("${on[@]}" stat -c '%b %B %s' "$dir/reserve.img")
  [ $((blocks * unit)) -ge "$bytes" ] || { echo "FAILED: the reservation holds $((blocks * unit)) of $bytes bytes"; bad=1; }
  return $bad
}

# One failover round: the clone and the STATX start through SERVICE on head a; the reservation starts once the
# clone has made its destination and is copying into it, and the address moves to head b at once (all three in
# flight; a reservation on this volume takes a tenth of a second, so it may send all of its chunks on one side of
# the move); head a's appliance on it is killed.  Sets moved (ns).
failover_round() {
  local service=$1 size
  reset_ops
  start_clone "$service"
  start_statx "$service"
  for _ in $(seq 1 2000); do
    size=$(rig_head a stat -c %s "$RIG_MNT/dst.img" 2>/dev/null || echo 0)
    [ "$size" -gt 0 ] && break
    sleep 0.005
  done
  start_reserve "$service"
  rig_move "$service" a b
  moved=$(now_ns)
  kill -KILL "$(cat "$base/a/appliance-$service.pid")"
  wait "${pids[@]}"
}
