#!/usr/bin/env bash
# Builds appliance heads over a distributed file system, entirely inside
# private namespaces, runs a command against them and tears everything down,
# also when something fails on the way.
#   bench/scale-out/rig.sh [--small] BUILD_DIR COMMAND [ARGS...]
#
# The rig, in a network and mount namespace of its own (nothing of it is
# reachable from outside), on one bridge (10.77.0.0/24):
#   storage nodes s1 (.11), s2 (.12): each a network + mount namespace with a
#     brick on a loop device (XFS in a sparse image) and its own glusterd;
#     together one distributed volume "ds1" of the two bricks.  GlusterFS
#     refuses loopback addresses for bricks, hence the nodes' own addresses.
#   heads a (.21), b (.22): each a network + mount namespace that mounts the
#     volume with the FUSE client and serves it with zandonfs-appliance, with
#     its own rpcbind.  Both read the same state-file content, so they sign
#     the same handles.  Each head runs one appliance per service address,
#     bound to it (ip_nonlocal_bind), so that an address moved to a head finds
#     an appliance listening there and its replies come from that address:
#     10.77.0.100 starts on head a, 10.77.0.101 on head b.
#   the host: the rig's own namespace (10.77.0.1 on the bridge), where COMMAND
#     runs.
#
# COMMAND sees RIG_WORK (a scratch directory), RIG_PORT, RIG_HOST_TOOL,
# RIG_PLUGIN, RIG_BUILD and these functions:
#   rig_head a|b CMD...      runs CMD in a head's namespaces (its mount holds the volume at $RIG_MNT)
#   rig_move ADDR FROM TO    moves a service address between heads, with a gratuitous ARP from TO
#   rig_revive_head a|b      starts a failed head's rpcbind and appliances again
# It exits 77 (and says why) when a prerequisite is missing: not root, no
# /dev/fuse, no loop devices, GlusterFS not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

small=0
if [ "${1:-}" = --small ]; then
  small=1
  shift
fi

missing() {
  echo "rig.sh: skipped: $1" >&2
  exit 77
}

check_prerequisites() {
  [ "$(id -u)" = 0 ] || missing "needs root (namespaces, loop devices, FUSE)"
  [ -c /dev/fuse ] || missing "no /dev/fuse: the GlusterFS client mounts through FUSE"
  [ -e /dev/loop-control ] || missing "no loop devices (/dev/loop-control): the bricks live on them"
  local p
  for p in glusterd gluster glusterfs mkfs.xfs losetup rpcbind unshare nsenter ip arping python3; do
    command -v "$p" >/dev/null || missing "$p is not installed (tests/install-deps.sh installs what the suite needs)"
  done
  losetup --find >/dev/null 2>&1 || missing "no free loop device (losetup --find): the bricks live on them"
  unshare -n -m true 2>/dev/null || missing "cannot make network and mount namespaces (unshare -n -m)"
}

if [ "${RIG_INSIDE:-}" != 1 ]; then
  check_prerequisites
  [ $# -ge 2 ] || { echo "usage: rig.sh [--small] BUILD_DIR COMMAND [ARGS...]" >&2; exit 2; }
  export RIG_INSIDE=1 RIG_SMALL=$small
  exec unshare -n -m --propagation private "$0" "$@"
fi

RIG_BUILD=$(cd "$1" && pwd)
shift
RIG_PORT=20490
RIG_NET=10.77.0
declare -A holder addr
addr[s1]=$RIG_NET.11
addr[s2]=$RIG_NET.12
addr[a]=$RIG_NET.21
addr[b]=$RIG_NET.22
loops=()
base=$(mktemp -d "${ZANDONFS_BENCH_DIR:-/var/tmp}/zandonfs-scale-out.XXXXXX")
RIG_WORK=$base/work
RIG_MNT=$base/mnt
mkdir -p "$RIG_WORK" "$RIG_MNT"
# The programs of BUILD_DIR, or those the environment names (as CTest does).
RIG_APPLIANCE=${ZANDONFS_APPLIANCE:-$RIG_BUILD/appliance/zandonfs-appliance}
RIG_HOST_TOOL=${ZANDONFS_HOST_TOOL:-$RIG_BUILD/bin/zandonfs-host}
RIG_PLUGIN=${ZANDONFS_PLUGIN:-$(find "$RIG_BUILD" -name 'libzandonfs-vaai-plugin.so' | head -n 1)}
for f in "$RIG_APPLIANCE" "$RIG_HOST_TOOL" "$RIG_PLUGIN"; do
  [ -n "$f" ] && [ -e "$f" ] || { echo "rig.sh: build the appliance, zandonfs-host and the plug-in in $RIG_BUILD first" >&2; exit 1; }
done

say() { echo "rig: $*" >&2; }

# Every process in the namespaces of one holder, by pid: the daemons GlusterFS forks are found through their namespace.
pids_in() {
  local ns p
  ns=$(readlink "/proc/$1/ns/net" 2>/dev/null) || return 0
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] && echo "${p#/proc/}"
  done
  return 0
}

stop_pids() {
  local p pids=("$@")
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 1 50); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

teardown() {
  local rc=$?
  set +e
  local n
  # The heads first (their FUSE mounts), then the storage nodes (their bricks).
  for n in a b s1 s2; do
    [ -n "${holder[$n]:-}" ] || continue
    if [ "$n" = a ] || [ "$n" = b ]; then
      nsenter -t "${holder[$n]}" -m umount -l "$RIG_MNT" 2>/dev/null
    fi
    mapfile -t inside < <(pids_in "${holder[$n]}" | grep -vx "${holder[$n]}")
    stop_pids "${inside[@]}"
    if [ "$n" = s1 ] || [ "$n" = s2 ]; then
      nsenter -t "${holder[$n]}" -m umount "$base/$n/brick" 2>/dev/null
    fi
    stop_pids "${holder[$n]}"
    wait "${holder[$n]}" 2>/dev/null
  done
  for n in "${loops[@]}"; do
    losetup -d "$n" 2>/dev/null
  done
  rm -rf "$base"
  exit $rc
}
trap teardown EXIT
trap 'exit 130' INT TERM

# The pid holding a node's namespaces (RIG_HOLDERS: "name=pid ..."), also for COMMAND's functions.
holder_of() {
  local kv
  for kv in ${RIG_HOLDERS:-}; do
    [ "${kv%%=*}" = "$1" ] && echo "${kv#*=}"
  done
  return 0
}

in_ns() {
  local n=$1
  shift
  nsenter -t "$(holder_of "$n")" -n -m "$@"
}

# A network and mount namespace held by a sleeping process, on the bridge with its own address.
make_node() {
  local n=$1
  unshare -n -m --propagation private sleep infinity &
  holder[$n]=$!
  RIG_HOLDERS="${RIG_HOLDERS:-} $n=${holder[$n]}"
  for _ in $(seq 1 50); do
    [ "$(readlink /proc/"${holder[$n]}"/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  ip link add "v-$n" type veth peer name eth0 netns "${holder[$n]}"
  ip link set "v-$n" master br0 up
  in_ns "$n" sh -c "ip link set lo up && ip link set eth0 up && ip addr add ${addr[$n]}/24 dev eth0"
  mkdir -p "$base/$n/log" "$base/$n/lib"
  in_ns "$n" sh -c "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/gluster /run/rpcbind &&
                    mount --bind $base/$n/log /var/log/glusterfs && mount --bind $base/$n/lib /var/lib/glusterd"
}

make_storage_node() {
  local n=$1 size=$2 image loop
  make_node "$n"
  image=$base/$n/brick.img
  truncate -s "$size" "$image"
  mkfs.xfs -q "$image"
  loop=$(losetup --find --show "$image")
  loops+=("$loop")
  mkdir -p "$base/$n/brick"
  in_ns "$n" mount "$loop" "$base/$n/brick"
  mkdir -p "$base/$n/brick/b"
  in_ns "$n" glusterd --log-file="$base/$n/log/glusterd.log"
  for _ in $(seq 1 100); do
    in_ns "$n" gluster --mode=script peer status >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  say "glusterd on $n did not start (see $base/$n/log)"
  exit 1
}

make_volume() {
  in_ns s1 gluster --mode=script peer probe "${addr[s2]}" >/dev/null
  for _ in $(seq 1 100); do
    in_ns s1 gluster --mode=script peer status 2>/dev/null | grep -q 'Peer in Cluster (Connected)' && break
    sleep 0.1
  done
  in_ns s1 gluster --mode=script volume create ds1 "${addr[s1]}:$base/s1/brick/b" "${addr[s2]}:$base/s2/brick/b" force \
    >/dev/null
  in_ns s1 gluster --mode=script volume start ds1 >/dev/null
}

# The volume mounted in a head through the FUSE client.  Without caching attributes or entries: a head must
# see at once what its peer did to a file (its size, its allocation, a new name), or a STATX through one head
# right after a reservation through the other reports the old allocation.
mount_volume() {
  local n=$1
  for _ in $(seq 1 50); do
    in_ns "$n" glusterfs --volfile-server="${addr[s1]}" --volfile-id=ds1 --attribute-timeout=0 --entry-timeout=0 \
      --negative-timeout=0 "$RIG_MNT" 2>/dev/null &&
      in_ns "$n" mountpoint -q "$RIG_MNT" && in_ns "$n" stat "$RIG_MNT" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  say "head $n could not mount the volume (see $base/$n/log)"
  exit 1
}

# One appliance of a head, bound to one service address; the first registers with rpcbind.
start_appliance() {
  local n=$1 service=$2 register=$3 out
  out=$base/$n/appliance-$service.out
  local extra=()
  [ "$register" = 1 ] || extra+=(--no-register)
  # nsenter execs the appliance: $! is its pid.
  nsenter -t "$(holder_of "$n")" -n -m "$RIG_APPLIANCE" --export "/ds1=$RIG_MNT" --allow "/ds1=$RIG_NET.0/24" --state-file "$base/$n/state" \
    --bind "$service" --port "$RIG_PORT" "${extra[@]}" ${RIG_APPLIANCE_ARGS:-} >"$out" 2>&1 &
  echo $! >"$base/$n/appliance-$service.pid"
  disown $!  # a head's failure kills it: no word from the shell about that
  for _ in $(seq 1 200); do
    grep -q 'ready on port' "$out" && return 0
    sleep 0.05
  done
  say "the appliance of head $n on $service did not get ready:"
  cat "$out" >&2
  exit 1
}

start_appliances() {
  start_appliance "$1" "$RIG_NET.100" 1
  start_appliance "$1" "$RIG_NET.101" 0
}

stop_appliances() {
  local f
  for f in "$base/$1"/appliance-*.pid; do
    [ -e "$f" ] || continue
    kill -TERM "$(cat "$f")" 2>/dev/null || true
    while kill -0 "$(cat "$f")" 2>/dev/null; do sleep 0.05; done
    rm -f "$f"
  done
}

start_rpcbind() {
  nsenter -t "$(holder_of "$1")" -n -m rpcbind -f -w &
  echo $! >"$base/$1/rpcbind.pid"
  disown $!
  for _ in $(seq 1 100); do
    in_ns "$1" test -S /run/rpcbind.sock && break
    sleep 0.05
  done
}

make_head() {
  local n=$1
  make_node "$n"
  in_ns "$n" sysctl -q -w net.ipv4.ip_nonlocal_bind=1
  mount_volume "$n"
  start_rpcbind "$n"
  install -m 0600 "$base/state" "$base/$n/state"
  start_appliances "$n"
}

# ---- what COMMAND may call ----

rig_head() {
  local n=$1
  shift
  in_ns "$n" "$@"
}

rig_move() {
  local service=$1 from=$2 to=$3
  in_ns "$from" ip addr del "$service/24" dev eth0
  in_ns "$to" ip addr add "$service/24" dev eth0
  in_ns "$to" arping -q -U -c 1 -I eth0 -s "$service" "$service" || true
}

# A failed head back in service: its rpcbind (which still holds a killed appliance's registration) and its
# appliances started again.
rig_revive_head() {
  stop_appliances "$1"
  kill -TERM "$(cat "$base/$1/rpcbind.pid")" 2>/dev/null || true
  while kill -0 "$(cat "$base/$1/rpcbind.pid")" 2>/dev/null; do sleep 0.05; done
  in_ns "$1" rm -f /run/rpcbind.sock /run/rpcbind.lock
  start_rpcbind "$1"
  start_appliances "$1"
}

# ---- the rig ----

ip link set lo up
ip link add br0 type bridge
ip addr add "$RIG_NET.1/24" dev br0
ip link set br0 up
mount -t tmpfs -o mode=0755 tmpfs /run

brick=4G
[ "${RIG_SMALL:-0}" = 1 ] && brick=1G
say "storage nodes"
make_storage_node s1 "$brick"
make_storage_node s2 "$brick"
make_volume
# One handle key for every head: the same state-file content, given to each.
{ printf 'zandonfs-key v1\n'; head -c 32 /dev/urandom; } >"$base/state"
say "heads"
make_head a
make_head b
in_ns a ip addr add "$RIG_NET.100/24" dev eth0
in_ns b ip addr add "$RIG_NET.101/24" dev eth0
say "ready"

export RIG_WORK RIG_MNT RIG_PORT RIG_HOST_TOOL RIG_PLUGIN RIG_BUILD RIG_NET RIG_APPLIANCE RIG_HOLDERS base
export -f rig_head rig_move rig_revive_head holder_of in_ns start_appliances start_appliance stop_appliances \
  start_rpcbind say
set +e
RIG_SMALL=$RIG_SMALL "$@"
status=$?
set -e
exit $status
