#!/usr/bin/env bash
# Measures the plug-in against what a user would do instead, side by side, and
# prints one table (measure, side A, side B, ratio min / median / max, target,
# verdict), written with the plot of clone time against file size under the
# results folder as Markdown, JSON and PNG.
#
#   bash bench/run.sh [--quick] [--no-install] [--build DIR] [--out DIR] [--report-only] [--docs]
#
#   --quick        a small version of everything (sizes 64 and 256 MiB, short
#                  timings): a few minutes
#   --no-install   install nothing; what is missing is skipped and said so
#   --build DIR    the x64 build to measure (build/x64, built with the preset
#                  when its programs are missing)
#   --out DIR      where results go (bench/results, or bench/results/quick)
#   --report-only  make the table and the plot again from the results in --out
#   --docs         write docs/offload-savings.md, docs/performance.md and the
#                  plot from this run whatever its sizes (a full run does anyway)
# ZANDONFS_BENCH_SIZES="4,16" (MiB) replaces the file sizes (the test suite's
# run uses tiny ones); ZANDONFS_BENCH_DIR (/var/tmp) is where the files go, on
# the machine's disk; ZANDONFS_BENCH_HOST_COPY_MIB=N leaves the host's NFS v2
# copies (slow: 8 KiB a call, each WRITE synced) out above N MiB.  A full run
# (neither --quick nor ZANDONFS_BENCH_SIZES, the default --out) also writes
# docs/offload-savings.md (the user's page), docs/performance.md (the
# developers') and the plot.
#
# Every benchmark runs in a network and mount namespace of its own with its own
# rpcbind and appliance (tests/support/isolate.sh, entered by each one's run.sh).
# What they need is installed before (apt-get, as root): there is no network
# inside.  The exit status is 1 when a benchmark failed, not when a target is
# missed: the figures of a shared machine are noisy, and the table says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# How this run was asked for, with the settings read from the environment, for the pages.
invocation="bash bench/run.sh $*"
for v in ZANDONFS_BENCH_HOST_COPY_MIB ZANDONFS_BENCH_SIZES; do
  [ -z "${!v:-}" ] || invocation="$v=${!v} $invocation"
done

quick=0 install=1 report_only=0 docs=0 build=$root/build/x64 out=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --no-install) install=0 ;;
    --report-only) report_only=1 ;;
    --docs) docs=1 ;;
    --build) [ $# -gt 1 ] || { echo "run.sh: --build needs a folder" >&2; exit 2; }; build=$2; shift ;;
    --out) [ $# -gt 1 ] || { echo "run.sh: --out needs a folder" >&2; exit 2; }; out=$2; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (--help lists them)" >&2; exit 2 ;;
  esac
  shift
done

full=$docs
if [ "$quick" = 0 ] && [ -z "${ZANDONFS_BENCH_SIZES:-}" ] && [ -z "$out" ]; then
  full=1
fi
if [ -z "$out" ]; then
  out=$root/bench/results
  [ "$quick" = 0 ] || out=$root/bench/results/quick
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
python=/usr/bin/python3  # Debian's, with Debian's matplotlib; not whichever comes first on PATH

report() {
  local docs=()
  [ "$full" = 0 ] || docs=(--docs "$root/docs")
  "$python" "$root/bench/report.py" --results "$out" "${docs[@]}"
}

if [ "$report_only" = 1 ]; then
  report
  exit 0
fi

# ---- what the benchmarks need, installed while there is a network
wanted=(rpcbind xfsprogs util-linux python3 python3-matplotlib nfs-ganesha nfs-ganesha-vfs libnfs-utils)
if [ "$install" = 1 ]; then
  missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "run.sh: not root, so not installing ${missing[*]}; what needs them is skipped"
    else
      echo "run.sh: installing ${missing[*]}"
      if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null; }; then
        echo "run.sh: apt-get could not install ${missing[*]}; what needs them is skipped"
      fi
    fi
  fi
fi
[ -x "$python" ] || { echo "run.sh: $python is missing (apt-get install python3); it makes the table" >&2; exit 1; }

# ---- the programs
programs=(appliance/zandonfs-appliance bench/durable/zandonfs-bench-durable bench/sessions/zandonfs-bench-sessions
  bench/appliance_rpc/zandonfs-bench-appliance-rpc bench/savings/zandonfs-bench-savings)
built=1
for p in "${programs[@]}"; do
  [ -x "$build/$p" ] || built=0
done
if [ "$built" = 0 ]; then
  if [ "$build" != "$root/build/x64" ]; then
    echo "run.sh: $build lacks the benchmark programs; build it (cmake --build $build)" >&2
    exit 1
  fi
  echo "run.sh: building the x64 preset"
  (cd "$root" && cmake --preset x64 >/dev/null && cmake --build --preset x64 >/dev/null)
fi
build=$(cd "$build" && pwd)

# ---- sizes and timings
if [ -n "${ZANDONFS_BENCH_SIZES:-}" ]; then
  sizes=$ZANDONFS_BENCH_SIZES
elif [ "$quick" = 1 ]; then
  sizes=64,256
else
  sizes=256,1024,2048,4096,8192
fi
[[ $sizes =~ ^[0-9]+(,[0-9]+)*$ ]] || { echo "run.sh: sizes must be MiB separated by commas, not '$sizes'" >&2; exit 2; }
# The table's size: 2 GiB where listed, else the largest below it, else the smallest; memory at the largest.
table=$(tr , '\n' <<<"$sizes" | sort -n | awk '$1 <= 2048 { t = $1 } NR == 1 { s = $1 } END { print (t ? t : s) }')
largest=$(tr , '\n' <<<"$sizes" | sort -n | tail -n 1)
lazy="$sizes,$((table * 100))"  # a lazy clone should not take longer for a hundred times the size
if [ "$quick" = 1 ] || [ -n "${ZANDONFS_BENCH_SIZES:-}" ]; then
  curve_rounds=5
  session_opts=(--pairs 300 --seconds 0.2 --reps 5)
  rpc_opts=(--seconds 0.2 --reps 5 --calls 200)
else
  # The host's NFS v2 copies take minutes at the larger sizes: 3 rounds there, 5 at the table's size.
  curve_rounds=3
  session_opts=()
  rpc_opts=(--seconds 1)
fi

base=${ZANDONFS_BENCH_DIR:-/var/tmp}
export ZANDONFS_BENCH_DIR=$base ZANDONFS_DURABLE_DIR=$base ZANDONFS_DURABLE_MIB=$table
rm -f "$out"/*.json "$out"/skipped.tsv "$out"/failed.tsv "$out"/commands.tsv
rm -rf "$out/logs"
mkdir -p "$out/logs"
export ZANDONFS_BENCH_SKIPS=$out/skipped.tsv
: >"$ZANDONFS_BENCH_SKIPS"

# ---- the machine, beside the figures
disk_dev=$(df -P "$base" | awk 'NR == 2 { print $1 }')
disk_fs=$(findmnt -no FSTYPE -T "$base" 2>/dev/null || echo "?")
disk_name=$(basename "$(readlink -f "$disk_dev")")
rotational=$(cat "/sys/class/block/$disk_name/queue/rotational" 2>/dev/null || echo "?")
disk_size=$(df -Ph "$base" | awk 'NR == 2 { print $2 }')
"$python" - "$out/machine.json" <<EOF
import json, sys
json.dump({
    "cores": $(nproc),
    "cpu": """$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)""".strip() or "?",
    "memory": "$(free -h | awk '/^Mem:/ { print $2 }')",
    "kernel": "$(uname -sr)",
    "disk": "$disk_fs on $disk_dev ($disk_size, $([ "$rotational" = 0 ] && echo "not rotational" || { [ "$rotational" = 1 ] && echo "rotational" || echo "rotation unknown"; }))",
    "files_in": "$base",
    "sizes_mib": "$sizes",
    "table_mib": $table,
    "quick": $([ "$quick" = 1 ] && echo True || echo False),
    "date": "$(date -u +%Y-%m-%dT%H:%MZ)",
    "load": "$(cut -d ' ' -f 1-3 /proc/loadavg)",
    "command": """$invocation""",
}, open(sys.argv[1], "w"), indent=2)
EOF

failed=0
# run NAME SCRIPT -- options...: one benchmark, in its own namespace, its output in logs/NAME.log.  One that
# ran and left no results is a failure unless it said why it skipped them.
run() {
  local name=$1 script=$2
  shift 2
  echo "=== $name"
  local skips_before status
  skips_before=$(wc -l <"$ZANDONFS_BENCH_SKIPS")
  printf '%s\tbash bench/%s BUILD_DIR %s\n' "$name" "$script" "$*" >>"$out/commands.tsv"
  set +e
  bash "$root/bench/$script" "$build" "$@" 2>&1 | tee "$out/logs/$name.log" | grep -Ev '(^| )round [0-9]+[: ]'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" = 0 ] && [ ! -s "$out/$name.json" ] && [ "$(wc -l <"$ZANDONFS_BENCH_SKIPS")" = "$skips_before" ]; then
    status="0 without results"
  fi
  if [ "$status" != 0 ]; then
    failed=1
    printf '%s\t%s\n' "$name" "exit status $status; see logs/$name.log" >>"$out/failed.tsv"
    echo "run.sh: $name failed (logs/$name.log)"
  fi
}

run durable durable/run.sh -- --json "$out/durable.json"
run sessions sessions/run.sh -- "${session_opts[@]}" --json "$out/sessions.json"
run appliance_rpc appliance_rpc/run.sh -- "${rpc_opts[@]}" --json "$out/appliance_rpc.json"
run savings savings/run.sh -- --mode copy --sizes-mib "$sizes" --table-mib "$table" --memory-mib "$largest" \
  --curve-rounds "$curve_rounds" --host-copy-mib "${ZANDONFS_BENCH_HOST_COPY_MIB:-0}" --json "$out/savings.json"
run lazy savings/run.sh -- --mode xfs --sizes-mib "$lazy" --table-mib "$table" --json "$out/lazy.json"

echo
report
exit $failed
