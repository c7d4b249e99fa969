#!/usr/bin/env bash
# The test suite's run of bench/run.sh (CTest bench.quick): --quick at tiny sizes,
# installing nothing, into OUT_DIR; passes when every benchmark ran and the table
# came out (its rows and the JSON), whatever the figures.  A part that said why it
# skipped (no loop device, no NFS v3 server, no matplotlib) is not a failure.
#   bench/check-quick.sh BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 out=$2
rm -rf "$out"
ZANDONFS_BENCH_SIZES=${ZANDONFS_BENCH_SIZES:-1,4} bash "$here/run.sh" --quick --no-install --build "$build" --out "$out"
/usr/bin/python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
doc = json.load(open(os.path.join(out, "results.json")))
problems = [f"{what} failed: {why}" for what, why in doc["failed"]]
benches = {row["bench"] for row in doc["rows"]}
skipped = " ".join(what for what, _ in doc["skipped"])
for bench in ["durable", "savings", "lazy", "sessions", "appliance_rpc"]:
    if bench not in benches and not (bench == "lazy" and "XFS" in skipped):
        problems.append(f"no rows from {bench}")
if not any(p["series"] == "offloaded clone" for p in doc["curve"]):
    problems.append("no clone times for the plot")
if not os.path.getsize(os.path.join(out, "results.md")):
    problems.append("results.md is empty")
for p in problems:
    print("check-quick.sh:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "check-quick.sh: every benchmark ran and the table was written to $out"
