#!/usr/bin/env bash
# The test suite's run of bench/run.sh (CTest bench.quick): --quick at tiny sizes,
# installing nothing, into OUT_DIR; passes when every benchmark ran and the table
# came out (its rows and the JSON, the host's costs per clone, both pages), whatever
# the figures.  A part that said why it skipped (no loop device, no NFS v3 server,
# no matplotlib) is not a failure.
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
if not any(p["series"] == "lazy clone" for p in doc["curve"]) and "XFS" not in skipped:
    problems.append("no lazy clone times for the plot")
# What the host spends per clone, for the user's page: every round of the offloaded clone and of each
# host copy counted, datagrams both ways where the wire was counted, and CPU time always.
costs = {}
for entry in doc["notes"].get("savings", {}).get("per_operation", []):
    for side in entry["sides"]:
        costs.setdefault(side["side"], []).extend(side["rounds"])
counted = doc["notes"].get("savings", {}).get("wire_counted")
if not counted and "bytes on the wire" not in skipped:
    problems.append("the bytes on the wire were neither counted nor said to be skipped")
for side in sorted({"offloaded clone", "host copy (NFS v2, 8 KiB, 1 stream)"} | set(costs)):
    rounds = costs.get(side, [])
    if not rounds:
        problems.append(f"no host costs of the {side}")
    if counted and not all(r["requests"] > 0 and r["replies"] > 0 for r in rounds):
        problems.append(f"a round of the {side} with no datagrams counted")
    if not all(r["cpu_s"] > 0 for r in rounds):
        problems.append(f"a round of the {side} with no CPU time")
if counted and costs.get("offloaded clone") and costs.get("host copy (NFS v2, 8 KiB, 1 stream)"):
    clone = costs["offloaded clone"][0]
    copy = costs["host copy (NFS v2, 8 KiB, 1 stream)"][0]
    if copy["request_bytes"] + copy["reply_bytes"] <= clone["request_bytes"] + clone["reply_bytes"]:
        problems.append("the host copy put no more bytes on the wire than the offloaded clone")
if not any(r["measure"].startswith("host CPU: ") for r in doc["rows"]):
    problems.append("no host CPU rows")
# Both pages, each with its parts.
pages = {
    "results.md": ["## The table", "## How each is measured", "## The machine"],
    "savings.md": ["## Per clone: what the host sends and spends", "## Wall time on a real network: a projection",
                   "| 25 GbE |", "## Time against file size", "## The machine"],
}
for name, parts in pages.items():
    path = os.path.join(out, name)
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    problems += [f"{name} lacks {part!r}" for part in parts if part not in text]
for p in problems:
    print("check-quick.sh:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "check-quick.sh: every benchmark ran and the table and pages were written to $out"
