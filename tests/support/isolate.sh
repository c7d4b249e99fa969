#!/usr/bin/env bash
# Runs a test program against an rpcbind of its own.
#
# rpcbind keeps one registration per program and version, so appliances of
# tests running in parallel would take each other's registrations over.  As
# root, each test therefore runs in a private network and mount namespace with
# its own loopback, a fresh /run and its own rpcbind; the machine's rpcbind is
# never touched.  Without the rights for that, the test runs against the
# machine's rpcbind (CTest then runs such tests one at a time).
set -euo pipefail

if [ "${ZANDONFS_ISOLATED:-}" != 1 ] && [ "$(id -u)" = 0 ] && unshare -n -m true 2>/dev/null; then
  export ZANDONFS_ISOLATED=1
  exec unshare -n -m --propagation private "$0" "$@"
fi

if [ "${ZANDONFS_ISOLATED:-}" = 1 ]; then
  ip link set lo up
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/rpcbind
  rpcbind_bin=$(command -v rpcbind || echo /usr/sbin/rpcbind)
  "$rpcbind_bin" -f -w &
  rpcbind_pid=$!
  for _ in $(seq 1 100); do
    [ -S /run/rpcbind.sock ] && break
    sleep 0.05
  done
  if [ ! -S /run/rpcbind.sock ]; then
    echo "isolate.sh: the private rpcbind did not start" >&2
    exit 1
  fi
  set +e
  "$@"
  rc=$?
  kill "$rpcbind_pid" 2>/dev/null
  wait "$rpcbind_pid" 2>/dev/null
  exit $rc
fi

exec "$@"
