#!/usr/bin/env bash
# The Debian packages, end to end: CPack makes them from this run's build
# trees (the x64 tree, and the x86 tree when that preset is built too), lintian
# finds no error in them, apt-get installs them, the installed zandonfs-host
# drives the installed plug-in against the installed appliance started by its
# start script without systemd, within the unit's limits (support, statx, a
# clone of several chunks checked byte for byte; every system call it makes
# within the unit's filter), and by systemd where systemd runs this machine;
# the unit's exposure (systemd-analyze security) is 3.0 at most, a setting that
# is not right stops the start script with status 2 naming it, and removing
# and purging the packages leaves only the conffile and the state directory,
# then nothing.
#   packages_test.sh X64_BUILD_DIR [X86_BUILD_DIR]
# Runs behind isolate.sh (its own rpcbind); needs root. Exit 77: skipped.
set -euo pipefail

x64=$1
x86=${2:-}
skip=77
packages=(zandonfs-plugin zandonfs-host zandonfs-appliance)

say() { echo "packages_test: $*"; }
fail() {
  echo "packages_test: FAILED: $*" >&2
  exit 1
}

if [ "$(id -u)" != 0 ]; then
  say "skipped: installing packages needs root"
  exit $skip
fi
for p in "${packages[@]}" zandonfs-plugin-32 zandonfs-host-32; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    say "skipped: $p is already installed on this machine, and this test would purge it"
    exit $skip
  fi
done

work=$(mktemp -d /var/tmp/zandonfs-packages.XXXXXX)
appliance_pid= # what was started: the start script (the appliance in its place), or strace running it
server_pid=    # the appliance itself
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$appliance_pid" ] && kill "$appliance_pid" 2>/dev/null && wait "$appliance_pid" 2>/dev/null
  # Never leave the machine with the packages of a failed run.
  local left=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && left+=("$p")
  done
  if [ ${#left[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "${left[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "packages_test: FAILED: the command at line $LINENO failed" >&2' ERR

apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends "$@"
}

# ---- make the packages ----
mkdir -p "$work/debs"
cpack --config "$x64/CPackConfig.cmake" -B "$work/cpack64" >"$work/cpack64.log" 2>&1 ||
  { cat "$work/cpack64.log"; fail "cpack in $x64"; }
mv "$work"/cpack64/*.deb "$work/debs/"
if [ -n "$x86" ] && [ -f "$x86/CPackConfig.cmake" ] && [ -f "$x86/lib/libzandonfs-vaai-plugin-32.so" ]; then
  cpack --config "$x86/CPackConfig.cmake" -B "$work/cpack86" >"$work/cpack86.log" 2>&1 ||
    { cat "$work/cpack86.log"; fail "cpack in $x86"; }
  mv "$work"/cpack86/*.deb "$work/debs/"
  packages+=(zandonfs-plugin-32 zandonfs-host-32)
else
  say "the x86 preset is not built (${x86:-no tree given}): the 32-bit packages are not tested"
fi
ls "$work/debs"
[ "$(ls "$work/debs" | wc -l)" = ${#packages[@]} ] || fail "expected ${#packages[@]} packages"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$work"/debs/*.deb >"$work/lintian.log" 2>&1 || true
  if grep -q '^E: ' "$work/lintian.log"; then
    cat "$work/lintian.log"
    fail "lintian reports errors"
  fi
  say "lintian: no errors ($(grep -c '^W: ' "$work/lintian.log" || true) warnings)"
else
  say "lintian is not installed: the packages are not checked by it"
fi

# ---- install ----
apt install "$work"/debs/*.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "$p is not installed"
  dpkg -L "$p" >"$work/$p.files"
done
version=$(dpkg-query -W -f='${Version}' zandonfs-host)
[ "$(/usr/bin/zandonfs-host --version)" = "zandonfs-host ${version%-*} (x86-64)" ] ||
  fail "/usr/bin/zandonfs-host --version says '$(/usr/bin/zandonfs-host --version)', the package is $version"
[ "$(/usr/sbin/zandonfs-appliance --version)" = "zandonfs-appliance ${version%-*} (x86-64)" ] ||
  fail "/usr/sbin/zandonfs-appliance --version: $(/usr/sbin/zandonfs-appliance --version)"
# Each page's documents come with its own package.
for page in zandonfs-host zandonfs-appliance; do
  path=$(man -w "$page") || fail "man -w $page finds no page"
  grep -qxF "$path" "$work/$page.files" || fail "$path is not of the package $page"
  while read -r doc; do
    grep -qxF "$doc" "$work/$page.files" || fail "$page($path) names $doc, which the package $page does not hold"
  done < <(zcat "$path" | grep -oE '/usr/share/doc/[^ ]+\.md' | sort -u)
done
unit=/lib/systemd/system/zandonfs-appliance.service
state_dir=/var/lib/zandonfs-appliance
grep -qx "$state_dir" "$work/zandonfs-appliance.files" || fail "the package does not ship $state_dir"
[ "$(stat -c '%a %U' "$state_dir")" = "700 root" ] || fail "$state_dir is $(stat -c '%a %U' "$state_dir"), not 700 root"
max_exposure=3.0
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"
  exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: *\([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security --offline=yes $unit gives no exposure level"
  awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
    fail "the unit's exposure is $exposure, above $max_exposure: $(systemd-analyze security --offline=yes --no-pager "$unit" | grep '✗')"
  say "the unit's exposure (systemd-analyze security --offline=yes): $exposure"
else
  say "systemd-analyze is not installed: the unit is neither verified nor its exposure measured"
fi

# ---- the service as installed: no export, no start ----
start=/usr/libexec/zandonfs-appliance/zandonfs-appliance-start
settings=/etc/default/zandonfs-appliance
if (set -a && . "$settings" && "$start" --check) 2>"$work/check.err"; then
  fail "the service would start with the settings as installed (no export)"
fi
grep -q "no export set" "$work/check.err" || fail "the refusal does not say why: $(cat "$work/check.err")"

# ---- a setting that is not right: status 2, naming it ----
# SETTING=VALUE|what the message says after "SETTING in /etc/default/zandonfs-appliance"
while IFS='|' read -r assignment said; do
  name=${assignment%%=*}
  rc=0
  (set -a && . "$settings" && EXPORTS="/vol1=$work" && export "${assignment?}" && exec "$start") \
    >/dev/null 2>"$work/setting.err" || rc=$?
  [ "$rc" = 2 ] || fail "$assignment: the start script exits $rc, not 2: $(cat "$work/setting.err")"
  grep -qF "$name in $settings $said" "$work/setting.err" ||
    fail "$assignment: the message does not name the setting: $(cat "$work/setting.err")"
done <<'EOF'
PORT=65536|must be a UDP port from 0 to 65535
PORT=2049x|must be a UDP port from 0 to 65535
THREADS=0|must be a number of threads from 1 to 256
THREADS=257|must be a number of threads from 1 to 256
INSECURE=maybe|must be yes or no
STATE_FILE=/nonexistent/handle-key|names a file in '/nonexistent', which is not a directory
OPTIONS=--stop-wait=forever|is not right: --stop-wait
OPTIONS=--threads 0|is not right: --threads
OPTIONS=--no-such-option|is not right: The following argument was not expected: --no-such-option
EOF

# ---- configured: started as the unit starts it ----
mkdir -p "$work/vol1"
sed -i "s|^EXPORTS=\"\"|EXPORTS=\"/vol1=$work/vol1\"|" "$settings"
grep -q "^EXPORTS=\"/vol1=$work/vol1\"" "$settings" || fail "could not set EXPORTS in $settings"
sed -i 's|^ALLOW=""|ALLOW="/vol1=127.0.0.1/32,192.0.2.0/24"|' "$settings"
grep -q '^ALLOW="/vol1=127.0.0.1/32,192.0.2.0/24"' "$settings" || fail "could not set ALLOW in $settings"
# By the start script, within the unit's limits that need no systemd: the
# bounding set, no new privileges; under strace where that is installed, for
# the system calls made.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[ -n "$caps" ] || fail "the unit has no CapabilityBoundingSet"
trace=()
if command -v strace >/dev/null && command -v systemd-analyze >/dev/null; then
  trace=(strace -f -qq -o "$work/syscalls.txt")
else
  say "strace or systemd-analyze is not installed: the system calls are not checked against the unit's filter"
fi
(set -a && . "$settings" && exec setpriv --no-new-privs --bounding-set="-all,$caps" "${trace[@]}" "$start") \
  >"$work/appliance.out" 2>"$work/appliance.err" &
appliance_pid=$!
for _ in $(seq 1 200); do
  grep -q "ready on port" "$work/appliance.out" 2>/dev/null && break
  kill -0 "$appliance_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "ready on port" "$work/appliance.out" ||
  { cat "$work/appliance.err"; fail "the installed appliance did not start"; }
server_pid=$appliance_pid
[ ${#trace[@]} -eq 0 ] || server_pid=$(pgrep -P "$appliance_pid")
[ "$(stat -c %a "$state_dir/handle-key")" = 600 ] || fail "no state file of mode 0600 in $state_dir"
grep -q "export /vol1 serves 127.0.0.1/32, 192.0.2.0/24" "$work/appliance.err" ||
  fail "the appliance did not take ALLOW: $(cat "$work/appliance.err")"

host=(/usr/bin/zandonfs-host --appliance 127.0.0.1 --export /vol1 --mount /mnt/ds1)
out=$("${host[@]}" support) || fail "support: $out"
[ "$(grep -c ': supported$' <<<"$out")" = 3 ] || fail "support: $out"

# A sparse source of 200 MiB (two 128 MiB chunks) with a few written regions.
src=$work/vol1/src.img
truncate -s 200M "$src"
for at in 0 131071 204799; do
  head -c 1024 /dev/urandom | dd of="$src" bs=1024 seek="$at" conv=notrunc status=none
done
out=$("${host[@]}" statx --json /mnt/ds1/src.img) || fail "statx: $out"
grep -q '"totalBytes": *209715200' <<<"$out" || fail "statx: $out"
out=$("${host[@]}" clone --progress-step 0 /mnt/ds1/src.img /mnt/ds1/dst.img 2>&1) || fail "clone: $out"
cmp "$src" "$work/vol1/dst.img" || fail "the clone differs from its source"
if [[ " ${packages[*]} " == *" zandonfs-host-32 "* ]]; then
  out=$(/usr/bin/zandonfs-host-32 --appliance 127.0.0.1 --export /vol1 --mount /mnt/ds1 statx --json /mnt/ds1/dst.img) ||
    fail "zandonfs-host-32 statx: $out"
  grep -q '"totalBytes": *209715200' <<<"$out" || fail "zandonfs-host-32 statx: $out"
fi
kill "$server_pid"
wait "$appliance_pid" || fail "the appliance did not stop cleanly on SIGTERM"
appliance_pid=
server_pid=
grep -q "stopping on SIGTERM" "$work/appliance.err" || fail "no line on SIGTERM: $(cat "$work/appliance.err")"
tail -n 1 "$work/appliance.err" | grep -q "stopped: every request finished, unregistered from rpcbind" ||
  fail "no last line when it stopped: $(cat "$work/appliance.err")"

# What the unit's SystemCallFilter= lets through: its sets, expanded.
filter_calls() {
  local name
  systemd-analyze syscall-filter --no-pager "$1" | sed 1d | grep -v '^ *#' | awk '{print $1}' |
    while read -r name; do
      case $name in
      @*) filter_calls "$name" ;;
      ?*) echo "$name" ;;
      esac
    done
}
if [ ${#trace[@]} -gt 0 ]; then
  # A line starting with "~" denies all it names, the others allow theirs.
  allowed=() denied=()
  while read -r line; do
    read -ra sets <<<"${line#\~}"
    case $line in
    ~*) denied+=("${sets[@]}") ;;
    *) allowed+=("${sets[@]}") ;;
    esac
  done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
  [ ${#allowed[@]} -gt 0 ] || fail "the unit has no SystemCallFilter="
  for set in "${allowed[@]}"; do filter_calls "$set"; done | sort -u >"$work/allowed.txt"
  for set in "${denied[@]}"; do filter_calls "$set"; done | sort -u >"$work/denied.txt"
  sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/syscalls.txt" | grep -E '^[a-z0-9_]+$' | sort -u >"$work/used.txt"
  outside=$(comm -23 "$work/used.txt" "$work/allowed.txt" | tr '\n' ' ')
  refused=$(comm -12 "$work/used.txt" "$work/denied.txt" | tr '\n' ' ')
  [ -z "$outside$refused" ] || fail "system calls the unit's filter refuses: $outside$refused"
  say "the appliance's $(wc -l <"$work/used.txt") system calls are all within the unit's filter"
fi

# ---- by systemd, where it runs this machine ----
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl start zandonfs-appliance.service || fail "systemctl start: $(systemctl status zandonfs-appliance.service)"
  main_pid=$(systemctl show -p MainPID --value zandonfs-appliance.service)
  grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$main_pid/status" || fail "the unit's appliance may gain privileges"
  grep -q '^Seccomp:[[:space:]]*2' "/proc/$main_pid/status" || fail "the unit's appliance has no system call filter"
  for _ in $(seq 1 100); do
    out=$("${host[@]}" support 2>&1) && break
    sleep 0.1
  done
  [ "$(grep -c ': supported$' <<<"$out")" = 3 ] || fail "support, started by systemd: $out"
  out=$("${host[@]}" statx --json /mnt/ds1/dst.img) || fail "statx, started by systemd: $out"
  grep -q '"totalBytes": *209715200' <<<"$out" || fail "statx, started by systemd: $out"
  systemctl stop zandonfs-appliance.service
  journalctl -u zandonfs-appliance.service -n 20 --no-pager | grep -q "stopping on SIGTERM" ||
    fail "no line in the journal on stop"
  say "started and stopped by systemd"
else
  if [ "${ZANDONFS_ISOLATED:-}" = 1 ]; then
    why="this test runs in a namespace of its own (isolate.sh), whose /run and network systemd does not manage"
  else
    why="systemd does not run this machine (no /run/systemd/system)"
  fi
  say "not started by systemd: $why"
fi

# ---- remove: only the (changed) conffile and the handle key stay ----
apt remove "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
for p in "${packages[@]}"; do
  conffiles=$(dpkg-query -W -f='${Conffiles}' "$p" 2>/dev/null | awk '{print $1}' || true)
  while read -r f; do
    [ -d "$f" ] && continue # directories: those named after us are checked below
    grep -qxF "$f" <<<"$conffiles" && continue
    [ -e "$f" ] || [ -L "$f" ] && fail "$f of $p is still there after removal"
  done <"$work/$p.files"
  while read -r d; do
    [ "$d" = "$state_dir" ] && continue
    [ -d "$d" ] && fail "directory $d of $p is still there after removal"
  done < <(grep zandonfs "$work/$p.files")
done
[ -f "$settings" ] || fail "the conffile $settings went with a remove"
[ -f "$state_dir/handle-key" ] || fail "the handle key went with a remove"

# ---- purge: nothing at all ----
known=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'config-files' && known+=("$p")
done
[ "${known[*]}" = zandonfs-appliance ] || fail "after removal dpkg keeps the configuration of: ${known[*]}"
apt purge "${known[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && fail "$p is still known to dpkg"
done
left=$(find /etc /lib/systemd /usr/lib/systemd /var/lib/systemd /usr/share/man /usr/share/doc /usr/libexec /var/lib \
  /var/log /usr/bin /usr/sbin /usr/lib/x86_64-linux-gnu /usr/lib/i386-linux-gnu -maxdepth 4 -name '*zandonfs*' \
  2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
say "${#packages[@]} packages made, installed, used, removed and purged"
