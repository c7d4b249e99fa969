#!/usr/bin/env bash
# Builds the Debian packages: configures and builds the x64 and x86 presets,
# then runs CPack in each.  The .deb files are left in build/debs/:
#   zandonfs-plugin, zandonfs-host, zandonfs-appliance (amd64)
#   zandonfs-plugin-32, zandonfs-host-32 (i386)
# Install them with: apt-get install ./build/debs/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
out=build/debs
rm -rf "$out"
mkdir -p "$out"
for preset in x64 x86; do
  echo "=== $preset: configure, build, package"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/debs"
  (cd "build/$preset" && cpack -B debs) || {
    echo "build-debs.sh: cpack failed in build/$preset" >&2
    exit 1
  }
  mv "build/$preset"/debs/*.deb "$out/"
done
echo "=== packages in $out:"
ls -l "$out"
