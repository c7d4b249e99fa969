"""Gathers the results bench/run.sh collected into one table and one plot.

    /usr/bin/python3 bench/report.py --results DIR [--docs DOCS_DIR]

Reads DIR/{durable,sessions,appliance_rpc,savings,lazy}.json (each written by a
benchmark program's --json), DIR/machine.json, DIR/skipped.tsv and
DIR/failed.tsv; prints the table and writes DIR/results.md, DIR/results.json
and, where matplotlib can be imported, DIR/clone-time.png.  With --docs it
also writes DOCS_DIR/offload-savings.md and DOCS_DIR/offload-savings.png.
"""

import argparse
import json
import os
import shutil
import statistics
import sys

BENCHES = ["durable", "savings", "lazy", "sessions", "appliance_rpc"]
SOURCES = {
    "durable": "bench/durable",
    "savings": "bench/savings (--mode copy)",
    "lazy": "bench/savings (--mode xfs)",
    "sessions": "bench/sessions",
    "appliance_rpc": "bench/appliance_rpc",
}
# The order of the plotted series, and their names in the legend.
SERIES = [
    ("offloaded clone", "offloaded clone (plug-in)"),
    ("copy_file_range", "copy_file_range + fdatasync on the appliance's disk"),
    ("host copy (NFS v2, 8 KiB, 1 stream)", "host copy, NFS v2 READ/WRITE 8 KiB, 1 stream"),
    ("host copy (NFS v2, 8 KiB, 8 streams)", "host copy, NFS v2 READ/WRITE 8 KiB, 8 streams"),
    ("host copy (NFS v3, nfs-cp)", "host copy, NFS v3 (nfs-cp)"),
]
HEADER = ["measure", "side A", "side B", "ratio A/B min / median / max", "target", "verdict"]


def figure(side):
    """A side's median with its unit, in a few figures."""
    value, unit = side["value"], side["unit"]
    if unit == "s":
        return f"{value:.4g} s" if value >= 0.001 else f"{value * 1e6:.0f} us"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    if unit == "/s":
        return f"{value:,.0f}/s"
    return f"{value:.4g} {unit}"


def size_name(nbytes):
    mib = nbytes // 2**20
    return f"{mib // 1024} GiB" if mib % 1024 == 0 else f"{mib} MiB"


def ratio(r):
    return f"{r['min']:.3g} / {r['median']:.3g} / {r['max']:.3g}"


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t", 1) for line in f if line.strip()]


def gather(results):
    rows, skipped, curve, notes = [], [], [], {}
    for bench in BENCHES:
        path = os.path.join(results, bench + ".json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for row in doc.get("rows", []):
            row["bench"] = bench
            rows.append(row)
        skipped += [[s["what"], s["why"]] for s in doc.get("skipped", [])]
        curve += doc.get("curve", [])
        notes[bench] = doc.get("notes", {})
    skipped += read_tsv(os.path.join(results, "skipped.tsv"))
    failed = read_tsv(os.path.join(results, "failed.tsv"))
    machine = {}
    path = os.path.join(results, "machine.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            machine = json.load(f)
    # The same reason given twice (by a script and by its program) is said once.
    unique = []
    for s in skipped:
        if s not in unique:
            unique.append(s)
    return {"machine": machine, "rows": rows, "skipped": unique, "failed": failed, "curve": curve, "notes": notes}


def cells(row):
    a, b = row["a"], row["b"]
    return [
        row["measure"],
        f"{a['name']}: {figure(a)}",
        f"{b['name']}: {figure(b)}",
        ratio(row["ratio"]),
        row["target"],
        row["verdict"],
    ]


def text_table(rows):
    table = [HEADER] + [cells(r) for r in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(HEADER))]
    lines = []
    for n, r in enumerate(table):
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def md_escape(text):
    return text.replace("|", "\\|")


def markdown_table(rows):
    out = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for r in rows:
        out.append("| " + " | ".join(md_escape(c) for c in cells(r)) + " |")
    return "\n".join(out)


def machine_lines(m):
    if not m:
        return ["(no description of the machine was recorded)"]
    return [
        f"- cores: {m.get('cores', '?')} ({m.get('cpu', '?')}), memory {m.get('memory', '?')}",
        f"- disk: {m.get('disk', '?')}; files in {m.get('files_in', '?')}",
        f"- kernel: {m.get('kernel', '?')}",
        f"- run: {m.get('date', '?')}, sizes {m.get('sizes_mib', '?')} MiB, table at {m.get('table_mib', '?')} MiB"
        + (" (--quick)" if m.get("quick") else ""),
    ]


def plot(curve, path):
    """Clone time against file size, one line per side; False (and why) when matplotlib is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        return False, f"matplotlib cannot be imported ({e}); apt-get install python3-matplotlib"
    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    names = dict(SERIES)
    order = [s for s, _ in SERIES] + sorted({p["series"] for p in curve} - set(names))
    for series in order:
        points = sorted((p for p in curve if p["series"] == series and p["seconds"]), key=lambda p: p["bytes"])
        if not points:
            continue
        xs = [p["bytes"] / 2**30 for p in points]
        med = [statistics.median(p["seconds"]) for p in points]
        low = [m - min(p["seconds"]) for m, p in zip(med, points)]
        high = [max(p["seconds"]) - m for m, p in zip(med, points)]
        ax.errorbar(xs, med, yerr=[low, high], marker="o", capsize=3, label=names.get(series, series))
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    sizes = sorted({p["bytes"] for p in curve})
    ax.set_xticks([b / 2**30 for b in sizes])
    ax.set_xticklabels([size_name(b) for b in sizes])
    ax.minorticks_off()
    ax.set_xlabel("file size")
    ax.set_ylabel("time until the copy is on disk (s, median; bars: min to max)")
    ax.set_title("Clone time against file size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True, ""


def page(doc, png_name, plot_note):
    m = doc["machine"]
    notes = doc["notes"].get("savings", {})
    rounds, curve = notes.get("rounds", "?"), notes.get("curve_rounds", "?")
    lines = [
        "# What offload saves",
        "",
        "The plug-in's clone and reservation measured against what a user would do",
        "without it, side by side: each row's two sides ran in the same rounds,",
        "interleaved, and its ratio is side A's figure over side B's in each round.",
        "Every benchmark ran in a network namespace of its own with its own rpcbind",
        "and appliance, stable storage on. Made by `bash bench/run.sh` (see the",
        "README's Benchmarks section), which writes this page again; the machine is",
        "shared with other work, so the figures are noisy.",
        "",
        "## The machine",
        "",
    ]
    lines += machine_lines(m)
    lines += ["", "## The table", "", markdown_table(doc["rows"]), ""]
    lines += [
        "Targets are judged on the median ratio. The host copy through NFS version 2",
        "reads and writes 8 KiB a call, each WRITE synced by the appliance before it",
        "replies, as that protocol requires; the NFS version 3 copy is `nfs-cp`",
        "(libnfs) against nfs-ganesha serving the same directory, plus an `fdatasync`",
        "of the result. NFS version 2 cannot address a file past 4 GiB, so its line",
        f"stops there. The rows ran {rounds} rounds; the plot's other sizes {curve} each.",
        "",
        "## Clone time against file size",
        "",
    ]
    lines += [f"![Clone time against file size]({png_name})" if png_name else f"(no plot: {plot_note})", ""]
    lines += skipped_lines(doc)
    return "\n".join(lines) + "\n"


def skipped_lines(doc):
    lines = ["## Skipped", ""]
    if not doc["skipped"] and not doc["failed"]:
        return lines + ["Nothing.", ""]
    lines += [f"- {what}: {why}" for what, why in doc["skipped"]]
    lines += [f"- FAILED: {what}: {why}" for what, why in doc["failed"]]
    return lines + [""]


def main():
    parser = argparse.ArgumentParser(description="bench/run.sh's table and plot from its results")
    parser.add_argument("--results", required=True, help="the folder bench/run.sh wrote its results to")
    parser.add_argument("--docs", help="also write offload-savings.md and .png there")
    args = parser.parse_args()
    doc = gather(args.results)
    if not doc["rows"]:
        print(f"report.py: no results in {args.results}", file=sys.stderr)
        return 1

    png = os.path.join(args.results, "clone-time.png")
    plotted, plot_note = plot(doc["curve"], png) if doc["curve"] else (False, "no clone was timed at any size")

    print(text_table(doc["rows"]))
    print()
    print("\n".join(machine_lines(doc["machine"])))
    print()
    for what, why in doc["skipped"]:
        print(f"skipped: {what}: {why}")
    for what, why in doc["failed"]:
        print(f"FAILED: {what}: {why}")
    print(f"plot: {png}" if plotted else f"plot skipped: {plot_note}")

    with open(os.path.join(args.results, "results.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
    with open(os.path.join(args.results, "results.md"), "w", encoding="utf-8") as f:
        f.write(page(doc, "clone-time.png" if plotted else "", plot_note))
    print(f"table: {os.path.join(args.results, 'results.md')} and results.json")

    if args.docs:
        with open(os.path.join(args.docs, "offload-savings.md"), "w", encoding="utf-8") as f:
            f.write(page(doc, "offload-savings.png" if plotted else "", plot_note))
        if plotted:
            shutil.copyfile(png, os.path.join(args.docs, "offload-savings.png"))
        print(f"docs: {os.path.join(args.docs, 'offload-savings.md')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
