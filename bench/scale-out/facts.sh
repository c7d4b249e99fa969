#!/usr/bin/env bash
# What a head sees of the distributed volume, printed as "fact: value" lines:
# whether inode numbers and birth times agree between the heads' mounts, what
# FICLONE and copy_file_range do there, a kernel copy against a copy through
# the mount (and both on the local disk), and whether the appliance offers a
# lazy clone there.  Runs inside the rig:
#   bench/scale-out/rig.sh BUILD_DIR bench/scale-out/facts.sh [MIB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mib=${1:-256}

rig_head a dd if=/dev/urandom of="$RIG_MNT/facts-src" bs=1M count="$mib" conv=fsync status=none
rig_head a mkdir -p "$RIG_MNT/facts-dir"
for f in facts-src facts-dir; do
  a=$(rig_head a stat -c '%i %W' "$RIG_MNT/$f")
  b=$(rig_head b stat -c '%i %W' "$RIG_MNT/$f")
  echo "fact: $f inode and birth time on head a: $a; on head b: $b; same: $([ "$a" = "$b" ] && echo yes || echo no)"
done
echo "fact: mount type: $(rig_head a stat -f -c %T "$RIG_MNT")"

echo "fact: through the volume ($mib MiB):"
rig_head a python3 "$here/copy_facts.py" "$RIG_MNT/facts-src" "$RIG_MNT/facts-dst"
dd if=/dev/urandom of="$RIG_WORK/facts-src" bs=1M count="$mib" conv=fsync status=none
echo "fact: on the local disk ($(stat -f -c %T "$RIG_WORK"), $mib MiB):"
python3 "$here/copy_facts.py" "$RIG_WORK/facts-src" "$RIG_WORK/facts-dst"
rm -f "$RIG_WORK"/facts-*
rig_head a rm -rf "$RIG_MNT"/facts-*

echo "fact: the appliance says: $(grep -h 'ready on port' "$base"/a/appliance-*.out | head -n 1)"
echo "fact: zandonfs-host support clone: $("$RIG_HOST_TOOL" --plugin "$RIG_PLUGIN" --appliance "$RIG_NET.100" \
  --export /ds1 --mount /mnt/ds1 support clone 2>&1 | tr '\n' ' ')"
