#!/usr/bin/env bash
# Starts the machine's rpcbind when none runs (the main command and tests run
# without root need it; tests run as root bring their own in a namespace).
set -euo pipefail
if pgrep -x rpcbind >/dev/null 2>&1 || rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
  exit 0
fi
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
"${sudo[@]}" mkdir -p /run/rpcbind
"${sudo[@]}" "$(command -v rpcbind || echo /usr/sbin/rpcbind)" -w
for _ in $(seq 1 50); do
  rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && exit 0
  sleep 0.1
done
echo "start-rpcbind.sh: rpcbind did not come up" >&2
exit 1
