#!/usr/bin/python3
"""The scale-out benchmark's table, plot and page section, from measure.sh's rows.

    /usr/bin/python3 bench/scale-out/report.py --results DIR [--docs DOCS_DIR]

Reads DIR/rows.tsv, DIR/machine.txt and DIR/facts.txt; prints the section (Markdown) and
writes DIR/scale-out.md and, where matplotlib can be imported,
DIR/scale-out.png.  With --docs, the section goes into
DOCS_DIR/offload-savings.md between its markers (replacing an older one,
appended when there is none) and the plot to DOCS_DIR/scale-out.png.
"""

import argparse
import csv
import os
import shutil
import statistics

CASES = ["local", "one head", "two heads", "failover"]
NAMES = {
    "local": "one local disk",
    "one head": "one head",
    "two heads": "two heads at once",
    "failover": "a head fails mid-way",
}
BEGIN = "<!-- scale-out: made by bench/scale-out/report.py -->"
END = "<!-- /scale-out -->"


def load(path):
    with open(path, encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def figures(rows):
    """Per case: medians over the rounds of clone and reservation seconds, STATX median, maximum and rate."""
    out = {}
    for case in CASES:
        mine = [r for r in rows if r["case"] == case]
        if not mine:
            continue

        def med(op, field):
            values = [float(r[field]) for r in mine if r["op"] == op and r[field]]
            return statistics.median(values) if values else None

        def worst(op, field):
            values = [float(r[field]) for r in mine if r["op"] == op and r[field]]
            return max(values) if values else None

        out[case] = {
            "clone": med("clone", "seconds"),
            "reserve": med("reserve", "seconds"),
            "statx_median": med("statx", "median"),
            "statx_max": worst("statx", "max"),
            "statx_rate": med("statx", "rate"),
            "rounds": len({r["round"] for r in mine}),
            "right": all(r["right"] == "yes" for r in mine),
            "bad": sum(int(r["bad"] or 0) for r in mine),
        }
    return out


def fmt(v, unit="s", digits=2):
    return "-" if v is None else f"{v:.{digits}f} {unit}".strip()


def table(fig):
    lines = [
        "| through | clone | reservation | STATX, median | STATX, slowest | STATX/s (16 threads) | every result right |",
        "|---|---|---|---|---|---|---|",
    ]
    for case in CASES:
        if case not in fig:
            continue
        f = fig[case]
        lines.append(
            f"| {NAMES[case]} | {fmt(f['clone'])} | {fmt(f['reserve'])} | {fmt(f['statx_median'] * 1000, 'ms', 1)} "
            f"| {fmt(f['statx_max'] * 1000, 'ms', 0)} | {f['statx_rate']:.0f} | "
            f"{'yes' if f['right'] and f['bad'] == 0 else 'NO'} ({f['rounds']} rounds) |"
        )
    return lines


def costs(fig):
    """What the failover cost each operation, against the same through one head."""
    if "failover" not in fig or "one head" not in fig:
        return []
    a, b = fig["one head"], fig["failover"]
    return [
        f"- the clone: {b['clone'] - a['clone']:+.2f} s ({fmt(b['clone'])} against {fmt(a['clone'])})",
        f"- the reservation: {b['reserve'] - a['reserve']:+.2f} s ({fmt(b['reserve'])} against {fmt(a['reserve'])})",
        f"- a STATX in flight: {(b['statx_max'] - a['statx_median']) * 1000:+.0f} ms (the slowest "
        f"{fmt(b['statx_max'] * 1000, 'ms', 0)} against a median of {fmt(a['statx_median'] * 1000, 'ms', 1)})",
    ]


def plot(fig, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        return f"matplotlib cannot be imported ({e}); apt-get install python3-matplotlib"
    cases = [c for c in CASES if c in fig]
    fig_, (left, right) = plt.subplots(1, 2, figsize=(10, 4.5), dpi=110)
    width = 0.38
    xs = range(len(cases))
    left.bar([x - width / 2 for x in xs], [fig[c]["clone"] for c in cases], width, label="clone")
    left.bar([x + width / 2 for x in xs], [fig[c]["reserve"] for c in cases], width, label="reservation")
    left.set_xticks(list(xs))
    left.set_xticklabels([NAMES[c] for c in cases], rotation=15, fontsize=8)
    left.set_ylabel("seconds (median of the rounds)")
    left.set_title("Clone and reservation, all at once")
    left.legend(fontsize=8)
    left.grid(True, axis="y", alpha=0.3)
    right.bar(list(xs), [fig[c]["statx_rate"] for c in cases], 0.6, color="tab:green")
    right.set_xticks(list(xs))
    right.set_xticklabels([NAMES[c] for c in cases], rotation=15, fontsize=8)
    right.set_ylabel("STATX per second, 16 threads")
    right.set_title("STATX beside them")
    right.grid(True, axis="y", alpha=0.3)
    fig_.tight_layout()
    fig_.savefig(path)
    plt.close(fig_)
    return ""


def section(fig, machine, facts, png, note):
    lines = [
        BEGIN,
        "## Past one appliance machine: heads over a distributed file system",
        "",
        "Two appliance heads serve one GlusterFS volume distributed over two bricks (each on its own storage node),",
        "each head mounting it with the FUSE client; a clone, a reservation and 16 threads of STATX run at once,",
        "through one local disk's appliance, through one head, through both heads (sessions spread over the two",
        "names), and through one head that fails mid-way (its address moves to the other head, its appliance is",
        "killed). Every round is checked: the clone byte-exact, the reservation fully allocated, every STATX right.",
        "",
    ]
    lines += table(fig)
    lines += ["", "What a head's failure cost each operation, against the same through one head:", ""]
    lines += costs(fig)
    lines += [
        "",
        "A failover costs each operation in flight the plug-in's wait before it sends a request again (about a",
        "second for the calls that change files: copy chunks, zero-fill, CREATE; a new session's first calls",
        "wait as long), and the work the failed head had not finished: a copy chunk in flight (128 MiB) is",
        "copied again from its start by the other head, which at this volume's copy speed adds a second or more",
        "to the clone. Nothing else is redone: the other head answers the same handles. A reservation on this",
        "volume takes a few tenths of a second, so in most rounds it was done before the move. Each STATX here is",
        "one run of `zandonfs-host statx` (a process, a session and the STATX), so its time is mostly the",
        "session's; what the failover changes is the slowest one. The STATX rate of the failover case counts the",
        "whole run, the wait included. Two heads at once spread the work over two FUSE clients; the volume's two",
        "bricks live on one machine's disk here, so they share it.",
        "",
        "On this volume `copy_file_range` works but is no faster than a copy through the mount (here slower: the",
        "FUSE client moves the bytes itself), FICLONE answers \"Operation not supported\", and the appliance",
        "offers no lazy clone there: a clone is a server-side copy, with nothing crossing the host.",
        "",
    ]
    if png:
        lines += [f"![Clone, reservation and STATX through one disk, one head, two heads and a failover]({png})", ""]
    elif note:
        lines += [f"(No plot: {note}.)", ""]
    if facts:
        lines += ["What a head sees of the volume (`bench/scale-out/facts.sh`):", "", "```"] + facts + ["```", ""]
    lines += ["The machine:", ""]
    lines += [f"- {m}" for m in machine]
    lines += [END]
    return "\n".join(lines) + "\n"


def into_page(page, text):
    old = open(page, encoding="utf-8").read() if os.path.exists(page) else ""
    if BEGIN in old and END in old:
        head, rest = old.split(BEGIN, 1)
        tail = rest.split(END, 1)[1].lstrip("\n")
        new = head + text + ("\n" + tail if tail else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    with open(page, "w", encoding="utf-8") as f:
        f.write(new)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True, help="the directory measure.sh wrote")
    parser.add_argument("--docs", help="also put the section into offload-savings.md there, and the plot")
    args = parser.parse_args()
    fig = figures(load(os.path.join(args.results, "rows.tsv")))
    machine_file = os.path.join(args.results, "machine.txt")
    machine = open(machine_file, encoding="utf-8").read().splitlines() if os.path.exists(machine_file) else []
    png = os.path.join(args.results, "scale-out.png")
    note = plot(fig, png)
    plotted = not note
    facts_file = os.path.join(args.results, "facts.txt")
    facts = open(facts_file, encoding="utf-8").read().splitlines() if os.path.exists(facts_file) else []
    text = section(fig, machine, facts, "scale-out.png" if plotted else "", note)
    with open(os.path.join(args.results, "scale-out.md"), "w", encoding="utf-8") as f:
        f.write(text)
    print(text)
    if args.docs:
        into_page(os.path.join(args.docs, "offload-savings.md"), text)
        if plotted:
            shutil.copyfile(png, os.path.join(args.docs, "scale-out.png"))


main()
