# shellcheck shell=bash
# Shared by the benchmarks' run.sh scripts: each runs its program in a private
# network namespace with its own rpcbind (tests/support/isolate.sh), against
# the programs of one build.  Sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_isolate SCRIPT [BUILD_DIR] [-- options...]: runs SCRIPT --inside BUILD_DIR options... behind isolate.sh.
bench_isolate() {
  local script=$1; shift
  local build=${1:-$bench_root/build/x64}
  [ $# -gt 0 ] && shift
  [ "${1:-}" = -- ] && shift
  build=$(cd "$build" && pwd)
  exec bash "$bench_root/tests/support/isolate.sh" bash "$script" --inside "$build" "$@"
}

# bench_programs BUILD_DIR BENCH_SUBDIR BENCH_NAME: sets appliance, bench and plugin, or exits saying what to build.
bench_programs() {
  local build=$1 subdir=$2 name=$3
  find_one() { find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -n 1; }
  appliance=$build/appliance/zandonfs-appliance
  [ -x "$appliance" ] || appliance=$(find_one zandonfs-appliance)
  bench=$build/bench/$subdir/$name
  [ -x "$bench" ] || bench=$(find_one "$name")
  plugin=$(find "$build" -name 'libzandonfs-vaai-plugin.so' | head -n 1)
  local f
  for f in "$appliance" "$bench" "$plugin"; do
    [ -n "$f" ] || { echo "run.sh: build the appliance, the plug-in and $name in $build first" >&2; exit 1; }
  done
}

# bench_start_appliance WORK_DIR [appliance options...]: serves WORK_DIR/vol1 (made when missing) as /vol1 and waits for it to be
# ready; sets appliance_pid.  On exit the appliance is stopped, bench_extra_cleanup run where the caller defines
# one (for what it started beside), and WORK_DIR removed.
bench_start_appliance() {
  local work=$1; shift
  mkdir -p "$work/vol1"
  "$appliance" --export "/vol1=$work/vol1" "$@" >"$work/appliance.out" 2>&1 &
  appliance_pid=$!
  bench_work=$work
  trap 'kill "$appliance_pid" 2>/dev/null || true; wait "$appliance_pid" 2>/dev/null || true
        if declare -F bench_extra_cleanup >/dev/null; then bench_extra_cleanup; fi; rm -rf "$bench_work"' EXIT
  local _
  for _ in $(seq 1 200); do
    grep -q 'ready on port' "$work/appliance.out" && break
    kill -0 "$appliance_pid" 2>/dev/null || { cat "$work/appliance.out" >&2; exit 1; }
    sleep 0.05
  done
  grep -q 'ready on port' "$work/appliance.out" || { echo "run.sh: the appliance did not get ready" >&2; exit 1; }
}
