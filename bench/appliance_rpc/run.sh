#!/usr/bin/env bash
# Runs the request-path benchmark against a fresh appliance (no journal, as
# deployed), in a private network namespace with its own rpcbind
# (tests/support/isolate.sh), and prints its table.
#   bench/appliance_rpc/run.sh [BUILD_DIR] [-- benchmark options: --seconds S --reps N --calls N]
# ZANDONFS_APPLIANCE_ARGS adds options to the appliance's command line (e.g. "--threads 4").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = --inside ]; then
  shift
  build=$1; shift
  find_one() { find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -n 1; }
  appliance=$build/appliance/zandonfs-appliance
  [ -x "$appliance" ] || appliance=$(find_one zandonfs-appliance)
  bench=$build/bench/appliance_rpc/zandonfs-bench-appliance-rpc
  [ -x "$bench" ] || bench=$(find_one zandonfs-bench-appliance-rpc)
  plugin=$(find "$build" -name 'libzandonfs-vaai-plugin.so' | head -n 1)
  for f in "$appliance" "$bench" "$plugin"; do
    [ -n "$f" ] || { echo "run.sh: build the appliance, the plug-in and zandonfs-bench-appliance-rpc in $build first" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/zandonfs-bench-rpc.XXXXXX)
  mkdir "$work/vol1"
  "$appliance" --export "/vol1=$work/vol1" ${ZANDONFS_APPLIANCE_ARGS:-} >"$work/appliance.out" 2>&1 &
  appliance_pid=$!
  cleanup() { kill "$appliance_pid" 2>/dev/null || true; wait "$appliance_pid" 2>/dev/null || true; rm -rf "$work"; }
  trap cleanup EXIT
  for _ in $(seq 1 200); do
    grep -q 'ready on port' "$work/appliance.out" && break
    kill -0 "$appliance_pid" 2>/dev/null || { cat "$work/appliance.out" >&2; exit 1; }
    sleep 0.05
  done
  grep -q 'ready on port' "$work/appliance.out" || { echo "run.sh: the appliance did not get ready" >&2; exit 1; }
  echo "appliance: $appliance"
  echo "plug-in:   $plugin"
  "$bench" --plugin "$plugin" --export-dir "$work/vol1" --appliance-pid "$appliance_pid" "$@"
  exit 0
fi

build=${1:-$root/build/x64}
[ $# -gt 0 ] && shift
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)
exec bash "$root/tests/support/isolate.sh" bash "$here/run.sh" --inside "$build" "$@"
