#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing both
# builds (x86-64 and 32-bit x86).  Installs only what is missing; needs root
# (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  libtirpc-dev libtirpc-dev:i386 rpcsvc-proto rpcbind
  googletest libgtest-dev libgtest-dev:i386 libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  iproute2 util-linux xfsprogs binutils procps
  clang-format clang-tidy
  nftables
  # The fuzz preset: clang with libFuzzer and the sanitizer runtimes.
  clang libclang-rt-14-dev
  # The appliance's durability tests trace its syncs.
  strace
  # The failover test of heads over a distributed file system (bench/scale-out/rig.sh): GlusterFS's
  # server and FUSE client, and the gratuitous ARP of a moved address.
  glusterfs-server glusterfs-client iputils-arping
  # The deployment beside an NFS v3/v4 server (coexist.ganesha): nfs-ganesha serving the data path,
  # libnfs as the host's NFS client, of both builds' widths.
  nfs-ganesha nfs-ganesha-vfs libnfs-dev libnfs-dev:i386 libnfs-utils
  # The Debian packages (packaging/): manual pages, the 32-bit tool's
  # libraries as i386 packages, the checks of the packages and of the unit,
  # and what the packaging test installs with them.
  help2man gzip file dpkg-dev libstdc++6:i386 libgcc-s1:i386
  lintian systemd man-db init-system-helpers
  # bench/run.sh makes its table with Debian's python3 (/usr/bin/python3; the plot, which needs
  # python3-matplotlib, is skipped without it: run.sh installs that itself).
  python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all packages present"
  exit 0
fi

sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
if [ ${#sudo[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
  echo "install-deps.sh: missing packages (${missing[*]}); run as root or install them" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
