# shellcheck shell=bash
# The host's operations against the rig, through zandonfs-host (the plug-in
# loaded as the host loads it), each timed: a clone, a reservation and
# threads of STATX.  Sourced by failover.sh and measure.sh inside rig.sh.
# Every timing line goes to $out/times: "OP START_NS END_NS STATUS".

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
  local src_mib=$1 reserve_mib=$2 threads=$3 prefix=$4 n
  rig_head a mkdir -p "$prefix/statx"
  rig_head a dd if=/dev/urandom of="$prefix/src.img" bs=1M count="$src_mib" conv=fsync status=none
  rig_head a truncate -s "${reserve_mib}M" "$prefix/reserve.img"
  for n in $(seq 0 $((threads - 1))); do
    rig_head a truncate -s $(((n + 1) * 1024)) "$prefix/statx/f$n"
  done
}

# The operations, each started in the background, its pid added to $pids; sessions are spread over the names
# given.  $threads and $count say how many STATX.
reset_ops() {
  pids=()
  rm -f "$out/times" "$out"/*.out "$out/statx.wrong"
  rig_head a rm -f "$RIG_MNT/dst.img"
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
