#!/usr/bin/env bash
# The scale-out benchmark: a clone, a reservation and THREADS threads of
# COUNT STATX, all at once, through
#   local:     one appliance over a directory of the local disk (the rig's host namespace, loopback);
#   one head:  head a (10.77.0.100);
#   two heads: sessions spread over both names (10.77.0.100 on head a, 10.77.0.101 on head b);
#   failover:  through head a, which fails mid-way (its address moves to head b, its appliance is killed);
# REPS rounds of each, every round checked (clone byte-exact, reservation allocated, every STATX right).
# Writes RESULTS_DIR/rows.tsv and RESULTS_DIR/machine.txt; report.py makes the table and the plot.  Runs
# inside the rig:
#   bench/scale-out/rig.sh BUILD_DIR bench/scale-out/measure.sh [SRC_MIB RESERVE_MIB THREADS COUNT REPS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=ops.sh
source "$here/ops.sh"
src_mib=${1:-1024}
reserve_mib=${2:-1024}
threads=${3:-16}
count=${4:-100}
reps=${5:-3}
results=${ZANDONFS_SCALE_OUT_RESULTS:-$here/../results/scale-out}
out=$RIG_WORK/measure
mkdir -p "$out" "$results"
rows=$results/rows.tsv
load=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'case\tround\top\tseconds\tmedian\tmax\trate\tbad\tright\n' >"$rows"

# record CASE ROUND RIGHT: the round's figures as rows.
record() {
  summarise | while read -r op a b c d e; do
    if [ "$op" = statx ]; then
      printf '%s\t%s\tstatx\t\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$b" "$c" "$d" "$e" "$3" >>"$rows"
    else
      printf '%s\t%s\t%s\t%s\t\t\t\t%s\t%s\n' "$1" "$2" "$op" "$a" "$b" "$3" >>"$rows"
    fi
  done
}

round() {
  local name=$1 r=$2 right=yes
  shift 2
  run_ops "$@"
  check_ops >"$out/check" || right=no
  cat "$out/check"
  record "$name" "$r" "$right"
  echo "measure: $name round $r: $(summarise | tr '\n' ';')"
}

# What a head sees of the volume (inode numbers, birth times, FICLONE, copy_file_range and its speed).
"$here/facts.sh" 256 | sed -n 's/^fact: //p' >"$results/facts.txt"

# ---- one local disk: an appliance of the host namespace's own over a directory of the local disk ----
local_dir=$RIG_WORK/local
mkdir -p "$local_dir" /run/rpcbind
rpcbind -f -w &
local_rpcbind=$!
for _ in $(seq 1 100); do
  [ -S /run/rpcbind.sock ] && break
  sleep 0.05
done
"$RIG_APPLIANCE" --export "/ds1=$local_dir" --port 20491 >"$out/local-appliance.out" 2>&1 &
local_appliance=$!
for _ in $(seq 1 200); do
  grep -q 'ready on port' "$out/local-appliance.out" && break
  sleep 0.05
done
on=()
dir=$local_dir
make_files "$src_mib" "$reserve_mib" "$threads"
for r in $(seq 1 "$reps"); do
  round local "$r" 127.0.0.1
done
kill "$local_appliance" "$local_rpcbind"
wait "$local_appliance" "$local_rpcbind" 2>/dev/null
rm -rf "$local_dir"

# ---- the volume, through the heads ----
on=(rig_head a)
dir=$RIG_MNT
make_files "$src_mib" "$reserve_mib" "$threads"
for r in $(seq 1 "$reps"); do
  round "one head" "$r" "$RIG_NET.100"
  round "two heads" "$r" "$RIG_NET.100" "$RIG_NET.101"
  failover_round "$RIG_NET.100"
  right=yes
  check_ops >"$out/check" || right=no
  cat "$out/check"
  record failover "$r" "$right"
  echo "measure: failover round $r: $(summarise | tr '\n' ';')"
  # Head a back in service, and its address back on it.
  rig_revive_head a
  rig_move "$RIG_NET.100" b a
done

{
  echo "cpus: $(nproc)"
  echo "memory: $(free -g | awk '/^Mem:/ { print $2 }') GiB"
  echo "kernel: $(uname -r)"
  echo "glusterfs: $(glusterfs --version | head -n 1)"
  echo "local disk: $(stat -f -c %T "$RIG_WORK")"
  echo "sizes: clone $src_mib MiB, reservation $reserve_mib MiB, STATX $threads threads x $count"
  echo "command: bench/scale-out/rig.sh BUILD_DIR bench/scale-out/measure.sh $src_mib $reserve_mib $threads $count $reps"
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ); load average $load at the start, on $(nproc) cores"
} >"$results/machine.txt"
echo "measure: rows in $rows"
