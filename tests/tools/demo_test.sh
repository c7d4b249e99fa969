#!/usr/bin/env bash
# tools/demo.sh's build step, through its --dry-run: it builds exactly the
# three targets whose programs it runs, each program it runs is a file those
# targets make (asked of the configured tree), and its parallelism is the
# cores bounded by 1.5 GiB of available memory per job, at least one.
#   demo_test.sh SOURCE_DIR
set -euo pipefail

src=$1
fail() {
  echo "demo_test: FAILED: $*" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/zandonfs-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
min() { echo $(($1 < $2 ? $1 : $2)); }

# dry_run MEMAVAILABLE_KIB [demo options...]: the demo's output in $work/out.
dry_run() {
  local kib=$1
  shift
  printf 'MemTotal: %s kB\nMemAvailable: %s kB\n' "$((kib + 1024))" "$kib" >"$work/meminfo"
  ZANDONFS_DEMO_MEMINFO=$work/meminfo bash "$src/tools/demo.sh" --no-install --dry-run "$@" >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "demo.sh --dry-run $* (MemAvailable $kib kB)"; }
}

# The build line's targets and jobs.
build_line() { grep '^+ cmake --build ' "$work/out" || fail "no build line in: $(cat "$work/out")"; }

gib=$((1024 * 1024))
# MemAvailable in KiB -> the jobs expected.
cases=(
  "0 1"
  "$((gib)) 1"
  "$((3 * gib)) $(min "$cores" 2)"
  "$((15 * gib)) $(min "$cores" 10)"
  "$((1024 * 1024 * gib)) $cores"
)
for c in "${cases[@]}"; do
  read -r kib want <<<"$c"
  dry_run "$kib"
  line=$(build_line)
  jobs=$(sed -nE 's/.* -j ([0-9]+)( |$).*/\1/p' <<<"$line")
  [ "$jobs" = "$want" ] || fail "MemAvailable $kib kB on $cores cores: -j '$jobs', expected $want: $line"
done

dry_run $((1024 * gib)) --jobs 3
[[ "$(build_line)" == *" -j 3" ]] || fail "--jobs 3: $(build_line)"
if bash "$src/tools/demo.sh" --no-install --dry-run --jobs 0 >/dev/null 2>&1; then
  fail "--jobs 0 is accepted"
fi

# Exactly the three targets, and nothing run or started.
line=$(build_line)
targets=$(sed -nE 's/.* --target (.*) -j [0-9]+$/\1/p' <<<"$line" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$targets" = "zandonfs-appliance zandonfs-host zandonfs-vaai-plugin " ] || fail "the targets built: '$targets'"
if grep -qE '^=== (rpcbind|reference appliance|packages)' "$work/out"; then
  fail "the dry run went on past the build: $(cat "$work/out")"
fi

# Each program the demo runs is a file its targets make.
grep -q '^runs: ' "$work/out" || fail "the dry run names no program: $(cat "$work/out")"
while read -r program; do
  grep -qxF "makes: $program" "$work/out" || fail "the demo runs $program, which none of its targets makes"
done < <(sed -n 's/^runs: //p' "$work/out")
echo "demo_test: the demo builds $targets with the jobs its memory allows"
