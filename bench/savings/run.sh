#!/usr/bin/env bash
# Runs the savings benchmark in a private network and mount namespace with its
# own rpcbind (tests/support/isolate.sh), against an appliance without a journal
# and with stable storage on, and prints its rows.
#   bench/savings/run.sh [BUILD_DIR] [-- --mode copy|xfs benchmark options...]
# --mode copy: the export is a fresh directory under $ZANDONFS_BENCH_DIR (/var/tmp
#   by default, a real disk); where ganesha.nfsd and nfs-cp are installed, an
#   NFS v3 server (nfs-ganesha) serves the same directory for the NFS v3 side.
# --mode xfs: the export is a reflink-capable XFS file system (mkfs.xfs -m
#   reflink=1) on a loop device, made in a sparse image beside it.
# What cannot be had is skipped with its reason, printed and, with
# ZANDONFS_BENCH_SKIPS=FILE, added to FILE as "what<TAB>why" lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

skip() {
  echo "skipped: $1: $2"
  if [ -n "${ZANDONFS_BENCH_SKIPS:-}" ]; then
    printf '%s\t%s\n' "$1" "$2" >>"$ZANDONFS_BENCH_SKIPS"
  fi
}

# The mode, from the benchmark's own options.
mode_of() {
  while [ $# -gt 0 ]; do
    if [ "$1" = --mode ] && [ $# -gt 1 ]; then
      echo "$2"
      return
    fi
    shift
  done
}

# What this script starts besides the appliance; bench_start_appliance's exit trap calls it too.
bench_extra_cleanup() {
  if [ -n "${ganesha_pid:-}" ]; then
    kill "$ganesha_pid" 2>/dev/null || true
    wait "$ganesha_pid" 2>/dev/null || true
  fi
  if [ -n "${xfs_mounted:-}" ]; then
    umount "$work/vol1" 2>/dev/null || true
  fi
}

cleanup() {
  bench_extra_cleanup
  rm -rf "$work"
}

# An NFS v3 server on the export's directory; sets nfs3 to its URL, or says why there is none.
start_nfs3() {
  local dir=$1
  if [ "${ZANDONFS_BENCH_NFS3:-1}" = 0 ]; then
    skip "NFS v3 host copy" "turned off (ZANDONFS_BENCH_NFS3=0)"
    return
  fi
  if ! command -v ganesha.nfsd >/dev/null || ! command -v nfs-cp >/dev/null; then
    skip "NFS v3 host copy" "nfs-ganesha (ganesha.nfsd) or libnfs-utils (nfs-cp) is not installed"
    return
  fi
  if [ "${ZANDONFS_ISOLATED:-}" != 1 ]; then
    skip "NFS v3 host copy" "no network namespace of its own (needs root): an NFS server would take the machine's port 2049"
    return
  fi
  cat >"$work/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3; Enable_UDP = false; Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; }
EXPORT {
  Export_Id = 1; Path = $dir; Pseudo = /vol3; Protocols = 3; Transports = TCP;
  Access_Type = RW; Squash = No_Root_Squash; SecType = sys;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = WARN; }
EOF
  ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" &
  ganesha_pid=$!
  # Ready when it has registered MOUNT versions 1 and 3.
  mounts() { rpcinfo -p 127.0.0.1 2>/dev/null | awk '$1 == 100005 { print $2 }' | sort -u | tr '\n' ' '; }
  local _
  for _ in $(seq 1 300); do
    [ "$(mounts)" = "1 3 " ] && break
    kill -0 "$ganesha_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(mounts)" != "1 3 " ]; then
    kill "$ganesha_pid" 2>/dev/null || true
    wait "$ganesha_pid" 2>/dev/null || true
    ganesha_pid=
    skip "NFS v3 host copy" "nfs-ganesha did not start: $(grep -m 1 -E 'CRIT|FATAL' "$work/ganesha.log" || echo 'no MOUNT registration after 30 s')"
    return
  fi
  # TCP only: rpcbind answers a UDP query for MOUNT version 1 with any version's port of the program, and
  # the appliance, which serves MOUNT version 1 over UDP, would take that for a server it must not displace.
  nfs3="nfs://127.0.0.1$dir"
}

if [ "${1:-}" = --inside ]; then
  shift
  bench_programs "$1" savings zandonfs-bench-savings; shift
  export ZANDONFS_PLUGIN=$plugin
  mode=$(mode_of "$@")
  base=${ZANDONFS_BENCH_DIR:-/var/tmp}
  work=$(mktemp -d "$base/zandonfs-savings.XXXXXX")
  trap cleanup EXIT
  mkdir "$work/vol1"
  extra=()
  if [ "$mode" = xfs ]; then
    # A file system of 8 GiB holds sparse sources of any size (only their written 1 MiB per GiB takes
    # room), and a clone that wrongly wrote out the holes would stop there, not fill the machine's disk.
    out=
    if ! command -v mkfs.xfs >/dev/null; then
      why="mkfs.xfs (xfsprogs) is not installed"
    elif ! truncate -s 8G "$work/xfs.img" || ! out=$(mkfs.xfs -q -f -m reflink=1 "$work/xfs.img" 2>&1); then
      why="mkfs.xfs -m reflink=1 failed: $out"
    elif ! out=$(mount -o loop "$work/xfs.img" "$work/vol1" 2>&1); then
      why="no loop device could be had, or mounting was refused: $out"
    else
      why=
      xfs_mounted=1
    fi
    if [ -n "$why" ]; then
      skip "lazy and chunked clones on XFS with reflink" "$why"
      exit 0
    fi
  else
    nfs3=
    start_nfs3 "$work/vol1"
    [ -z "$nfs3" ] || extra=(--nfs3 "$nfs3")
  fi
  bench_start_appliance "$work"
  echo "appliance: $appliance"
  "$bench" --dir "$work/vol1" --appliance-pid "$appliance_pid" "${extra[@]}" "$@"
  exit 0
fi

bench_isolate "$here/run.sh" "$@"
