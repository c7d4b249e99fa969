#!/usr/bin/env bash
# The main command: on a Debian 12 machine, install what is missing, build the
# three programs it runs (the appliance, the plug-in, zandonfs-host) in the
# x86-64 preset, start rpcbind if none runs and a reference appliance over a
# temporary export directory, then clone a sample file of a few hundred MiB
# through the plug-in with zandonfs-host (progress bar on a terminal) and show
# both files' figures. Everything it starts or creates is removed on every exit.
#
#   bash tools/demo.sh [--no-install] [--size MIB] [--jobs N] [--dry-run] [--with-nfs3]
#
#   --no-install   skip the package check (also ZANDONFS_DEMO_NO_INSTALL=1)
#   --size MIB     size of the sample file (default 300)
#   --jobs N       parallel compile jobs (default: the cores, at most one per
#                  1.5 GiB of available memory, at least 1)
#   --dry-run      print the build, the programs it would run and the files
#                  each target makes (asked of the configured build tree), and
#                  stop
#   --with-nfs3    the datastore as a host uses it: nfs-ganesha (root, the
#                  shipped packaging/ganesha-coexist.conf) serves the export's
#                  data path over NFS v3 on TCP beside the appliance; the sample
#                  is written over NFS v3 (nfs-cp), cloned by offload and read
#                  back over NFS v3. It takes the machine's NFS port 2049: no
#                  other NFS server may run
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$(pwd)

install=1
[ "${ZANDONFS_DEMO_NO_INSTALL:-}" = 1 ] && install=0
size_mib=300
jobs=""
dry_run=0
with_nfs3=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --size) shift; size_mib=${1:?--size needs a number of MiB} ;;
    --jobs) shift; jobs=${1:?--jobs needs a number} ;;
    --dry-run) dry_run=1 ;;
    --with-nfs3) with_nfs3=1 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$size_mib" in
  ''|*[!0-9]*) echo "demo.sh: --size takes a whole number of MiB" >&2; exit 2 ;;
esac
case "$jobs" in
  '') ;;
  *[!0-9]*|0) echo "demo.sh: --jobs takes a whole number from 1" >&2; exit 2 ;;
esac

# What the demo runs, and so all it builds: the x86-64 preset's targets and the files they make.
build_dir=$repo/build/x64
targets=(zandonfs-appliance zandonfs-vaai-plugin zandonfs-host)
appliance_program=$build_dir/appliance/zandonfs-appliance
plugin_library=$build_dir/lib/libzandonfs-vaai-plugin.so
host_program=$build_dir/bin/zandonfs-host

# A compiler of this project takes up to about 1.5 GiB: one job per core, but
# no more than the available memory holds, and always one.
# ZANDONFS_DEMO_MEMINFO names another meminfo file (for tests).
default_jobs() {
  local cores avail_kib per_job_kib=$((3 * 512 * 1024)) by_memory
  cores=$(nproc)
  avail_kib=$(awk '$1 == "MemAvailable:" { print $2 }' "${ZANDONFS_DEMO_MEMINFO:-/proc/meminfo}")
  by_memory=$((${avail_kib:-0} / per_job_kib))
  local n=$((cores < by_memory ? cores : by_memory))
  echo $((n > 0 ? n : 1))
}
[ -n "$jobs" ] || jobs=$(default_jobs)

step() { printf '\n=== %s\n' "$*"; }
run() { printf '+ %s\n' "$*"; "$@"; }

as_root=()
[ "$(id -u)" = 0 ] || as_root=(sudo)

install_missing() {
  # The same list and the same check as the test suite's.
  bash "$repo/tests/install-deps.sh"
}

# What cleanup() releases; each is set once the thing exists.
workdir=""
appliance_pid=""
rpcbind_pid=""
ganesha_pid=""

stop_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$appliance_pid" ]; then
    echo "stopping the appliance (pid $appliance_pid)"
    stop_process "$appliance_pid"
  fi
  if [ -n "$ganesha_pid" ]; then
    echo "stopping nfs-ganesha (pid $ganesha_pid)"
    stop_process "$ganesha_pid"
  fi
  if [ -n "$rpcbind_pid" ]; then
    echo "stopping the rpcbind this demo started (pid $rpcbind_pid)"
    "${as_root[@]}" kill -TERM "$rpcbind_pid" 2>/dev/null || true
    wait "$rpcbind_pid" 2>/dev/null || true
  fi
  [ -n "$workdir" ] && rm -rf "$workdir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Asks rpcbind itself: a process list would also show rpcbinds of other network namespaces.
rpcbind_runs() {
  rpcinfo -p 127.0.0.1 >/dev/null 2>&1
}

start_rpcbind() {
  if rpcbind_runs; then
    echo "rpcbind already runs"
    return
  fi
  "${as_root[@]}" mkdir -p /run/rpcbind
  "${as_root[@]}" "$(command -v rpcbind || echo /usr/sbin/rpcbind)" -f -w &
  rpcbind_pid=$!
  for _ in $(seq 1 50); do
    rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && { echo "started rpcbind (pid $rpcbind_pid)"; return; }
    sleep 0.1
  done
  echo "demo.sh: rpcbind did not come up" >&2
  exit 1
}

# Starts the appliance over $workdir/vol1 and waits for its ready line.
start_appliance() {
  local appliance=$appliance_program
  mkdir -p "$workdir/vol1"
  # The host tool binds a privileged source port only as root; otherwise the
  # appliance must accept unprivileged ones.
  local access=()
  [ "$(id -u)" = 0 ] || access=(--insecure)
  printf '+ %s\n' "zandonfs-appliance --export /vol1=$workdir/vol1 ${access[*]}"
  "$appliance" --export "/vol1=$workdir/vol1" "${access[@]}" >"$workdir/appliance.log" 2>&1 &
  appliance_pid=$!
  for _ in $(seq 1 200); do
    if grep -q '^zandonfs-appliance: ready' "$workdir/appliance.log"; then
      grep '^zandonfs-appliance: ready' "$workdir/appliance.log"
      return
    fi
    if ! kill -0 "$appliance_pid" 2>/dev/null; then
      cat "$workdir/appliance.log" >&2
      appliance_pid=""
      echo "demo.sh: the appliance did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  cat "$workdir/appliance.log" >&2
  echo "demo.sh: the appliance printed no ready line within 20 s" >&2
  exit 1
}

# nfs-ganesha over $workdir/vol1 with the shipped configuration (this machine
# its only client), its pid file, log and recovery state in $workdir; it
# goes before the appliance, which keeps MOUNT v1 over UDP.
start_ganesha() {
  local conf=$workdir/ganesha.conf
  mkdir -p "$workdir/vol1" "$workdir/ganesha-recovery"
  sed -e "s|Path = /srv/vol1;|Path = $workdir/vol1;|" -e 's|Clients = 192.0.2.0/24;|Clients = 127.0.0.1;|' \
    -e "s|Minor_Versions = 0, 1;|Minor_Versions = 0, 1;\n   Graceless = true;\n   RecoveryRoot = $workdir/ganesha-recovery;|" \
    "$repo/packaging/ganesha-coexist.conf" >"$conf"
  printf '+ %s\n' "ganesha.nfsd -F -f $conf (packaging/ganesha-coexist.conf for $workdir/vol1)"
  ganesha.nfsd -F -f "$conf" -L "$workdir/ganesha.log" -p "$workdir/ganesha.pid" -N NIV_EVENT &
  ganesha_pid=$!
  for _ in $(seq 1 200); do
    rpcinfo -T tcp 127.0.0.1 100003 3 >/dev/null 2>&1 && { echo "nfs-ganesha serves NFS v3 (pid $ganesha_pid)"; return; }
    kill -0 "$ganesha_pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$workdir/ganesha.log" >&2
  echo "demo.sh: nfs-ganesha did not come up (its log above)" >&2
  exit 1
}

# What --with-nfs3 needs of this machine, said before anything is built.
check_nfs3() {
  [ "$(id -u)" = 0 ] || { echo "demo.sh: --with-nfs3 runs nfs-ganesha, which needs root" >&2; exit 1; }
  local p
  for p in ganesha.nfsd nfs-cp nfs-ls; do
    command -v "$p" >/dev/null ||
      { echo "demo.sh: --with-nfs3 needs $p (nfs-ganesha, nfs-ganesha-vfs, libnfs-utils: tests/install-deps.sh)" >&2; exit 1; }
  done
  if rpcinfo -T tcp 127.0.0.1 100003 3 >/dev/null 2>&1; then
    echo "demo.sh: an NFS v3 server already runs on this machine; stop it for --with-nfs3" >&2
    exit 1
  fi
}

if [ "$install" = 1 ]; then
  step "packages"
  install_missing
fi

build=(cmake --build --preset x64 --target "${targets[@]}" -j "$jobs")
if [ "$dry_run" = 1 ]; then
  step "dry run: the build, then the programs the demo runs"
  printf '+ %s\n' "cmake --preset x64"
  printf '+ %s\n' "${build[*]}"
  printf 'runs: %s\n' "$appliance_program" "$host_program" "$plugin_library"
  [ -f "$build_dir/build.ninja" ] || { echo "demo.sh: $build_dir is not configured: nothing to ask" >&2; exit 1; }
  # Ninja's own dry run (-n) stops at the manifest check every build of this
  # tree starts with (the globbed sources), so the targets are asked of it
  # directly: an unknown one fails here as it would fail the build.
  for target in "${targets[@]}"; do
    made=$(ninja -C "$build_dir" -t query "$target") || exit 1
    awk -v dir="$build_dir" '/^  input:/ { inputs = 1; next } /^  [a-z]/ { inputs = 0 }
      inputs && /^    / { sub(/^ +/, ""); print "makes: " dir "/" $0 }' <<<"$made"
  done
  exit 0
fi

[ "$with_nfs3" = 1 ] && check_nfs3

step "build (x86-64 preset: ${targets[*]}, $jobs jobs)"
run cmake --preset x64
run "${build[@]}"

step "rpcbind"
start_rpcbind

workdir=$(mktemp -d "${TMPDIR:-/tmp}/zandonfs-demo-XXXXXX")
if [ "$with_nfs3" = 1 ]; then
  step "nfs-ganesha: the data path (NFS v3 and v4 on TCP)"
  start_ganesha
fi

step "reference appliance"
start_appliance

# The host sees the export under its own mount point; the files need not exist
# there, because the plug-in maps each name onto the export.
mount=/mnt/demo
host=("$host_program" --plugin "$plugin_library" --appliance 127.0.0.1 --export /vol1 --mount "$mount")

if [ "$with_nfs3" = 1 ]; then
  step "sample file (${size_mib} MiB) written over NFS v3 through nfs-ganesha"
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$workdir/sample.local"
  run nfs-cp "$workdir/sample.local" nfs://127.0.0.1/vol1/sample.img
  run nfs-ls nfs://127.0.0.1/vol1/
else
  step "sample file (${size_mib} MiB) on the appliance's export"
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$workdir/vol1/sample.img"
  ls -l "$workdir/vol1/sample.img"
fi

step "what the appliance offloads"
run "${host[@]}" support

step "clone through the plug-in"
run "${host[@]}" clone "$mount/sample.img" "$mount/sample-clone.img"
if [ "$with_nfs3" = 1 ]; then
  step "the clone read back over NFS v3 through nfs-ganesha"
  run nfs-ls nfs://127.0.0.1/vol1/
  run nfs-cp nfs://127.0.0.1/vol1/sample-clone.img "$workdir/clone.local"
  cmp "$workdir/sample.local" "$workdir/clone.local"
  echo "the clone read over NFS v3 matches the sample written over NFS v3"
else
  cmp "$workdir/vol1/sample.img" "$workdir/vol1/sample-clone.img"
  echo "the clone's bytes match the sample's"
fi

step "statx of both files"
run "${host[@]}" statx "$mount/sample.img"
run "${host[@]}" statx "$mount/sample-clone.img"

step "done"
