"""Gathers the results bench/run.sh collected into two pages, a table and a plot.

    /usr/bin/python3 bench/report.py --results DIR [--docs DOCS_DIR]

Reads DIR/{durable,sessions,appliance_rpc,savings,lazy}.json (each written by a
benchmark program's --json), DIR/machine.json, DIR/commands.tsv, DIR/skipped.tsv
and DIR/failed.tsv; prints the table and writes DIR/results.json,
DIR/results.md (the developers' page: every row, target and verdict, and how
each is measured), DIR/savings.md (the user's page: what the host saves per
clone) and, where matplotlib can be imported, DIR/clone-time.png.  With --docs
it also writes them as DOCS_DIR/performance.md, DOCS_DIR/offload-savings.md
and DOCS_DIR/offload-savings.png.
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
    ("lazy clone", "lazy clone (plug-in; XFS with reflink, sparse file)"),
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
    if unit == "B":
        return amount(value)
    return f"{value:.4g} {unit}"


def amount(nbytes):
    """Bytes in decimal units, as links and counters are given."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= scale:
            return f"{nbytes / scale:.3g} {unit}"
    return f"{nbytes:.0f} B"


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
    ] + ([f"- command: `{m['command']}`"] if m.get("command") else [])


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
        style = "--" if series == "lazy clone" else "-"  # the one line that should be flat
        ax.errorbar(xs, med, yerr=[low, high], marker="o", capsize=3, linestyle=style, label=names.get(series, series))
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


# What each benchmark's rows compare, for the developers' page: its source and what each side is.
HOW = {
    "durable": [
        "Source: `bench/durable/durable_bench.cpp` (its opening comment has the detail). One process loads the",
        "plug-in as the host does, starts its own appliance (stable storage on) on the machine's disk, and runs",
        "each side in the same rounds, the order alternating. Offloaded clone: the plug-in's clone primitive",
        "(the copy procedure in 128 MiB chunks, each synced by the appliance before it replies) against",
        "`copy_file_range` of the same source plus `fdatasync`. RESVSPACE: the plug-in's reserve primitive",
        "(zero-fill chunks) against `fallocate(FALLOC_FL_ZERO_RANGE)` plus `fdatasync`. The chunk floor, the",
        "kernel zeroing in the appliance's own 128 MiB chunks with an `fdatasync` after each (what the",
        "appliance's recipe could reach at best), is printed in its log (`logs/durable.log` beside the",
        "results), not judged and not in this table.",
    ],
    "savings": [
        "Source: `bench/savings/savings_bench.cpp --mode copy`. The export is a fresh directory on the",
        "machine's disk; each side writes a fresh destination, removed and synced away before the next side.",
        "Offloaded clone: the plug-in's clone primitive, as the host calls it (the copy procedure in 128 MiB",
        "chunks, each synced by the appliance). `copy_file_range`: the kernel's copy on the appliance's disk plus",
        "`fdatasync`. Host copy over NFS v2: the benchmark's own libtirpc client, READ then WRITE of 8 KiB",
        "(each WRITE synced by the appliance), on 1 stream and on 8 (each its own client and part of the file).",
        "Host copy over NFS v3: `nfs-cp` (libnfs) against nfs-ganesha serving the same directory over TCP,",
        "plus `fdatasync`. Bytes on the wire: nftables counters in the benchmark's network namespace on the",
        "appliance's UDP port and the NFS v3 server's TCP port, both directions, read before and after each",
        "run (IP bytes, headers included). Host CPU: `getrusage` user + system of the benchmark's process",
        "(RUSAGE_SELF), for `nfs-cp` of that child (RUSAGE_CHILDREN). Peak memory: VmHWM of the process",
        "holding the plug-in and of the appliance, reset through `/proc/PID/clear_refs` before the clone.",
    ],
    "lazy": [
        "Source: `bench/savings/savings_bench.cpp --mode xfs`. The export is XFS made with `-m reflink=1` on",
        "a loop device; the sources are sparse (1 MiB written at each GiB). Lazy clone: one clone request",
        "with the lazy flag, which the appliance serves with FICLONE. Its reference: FICLONE of the same file",
        "into a new one plus `fsync` of it and of its directory, as the appliance syncs. Chunked clone: the",
        "clone without the lazy flag, holes skipped. A lazy clone of a hundred times the size is held",
        "against the table's size: it should not take longer.",
    ],
    "sessions": [
        "Source: `bench/sessions/session_bench.cpp`. StartSession+EndSession through the plug-in against the",
        "same round trips made bare with libtirpc (two `clnt_create`, ping, probe, MOUNT client, MNT); STATX",
        "of a path of k components against k bare extended lookups; the process's memory (VmRSS) after",
        "many sessions were held and ended, against before.",
    ],
    "appliance_rpc": [
        "Source: `bench/appliance_rpc/appliance_rpc_bench.cpp`. NULL round trips to the appliance against",
        "a minimal libtirpc UDP server (`svcudp_create` and `svc_run` answering NULL, a child of the",
        "benchmark), through the same kind of client, in alternating blocks; LOOKUP round trips to the",
        "appliance against that NULL; STATX per second through the plug-in, 16 threads against 1.",
    ],
}

LINKS = [("1 GbE", 1e9), ("10 GbE", 10e9), ("25 GbE", 25e9)]

# The host-side operations, in the order and the plain words of the user's page.
OPERATIONS = [
    ("offloaded clone", "offloaded clone: the appliance copies"),
    ("lazy clone", "lazy clone (file system with reflinks)"),
    ("host copy (NFS v3, nfs-cp)", "host copy over NFS v3"),
    ("host copy (NFS v2, 8 KiB, 1 stream)", "host copy over NFS v2, 1 stream"),
    ("host copy (NFS v2, 8 KiB, 8 streams)", "host copy over NFS v2, 8 streams"),
]


def seconds_text(v):
    if v >= 1:
        return f"{v:.3g} s"
    if v >= 1e-3:
        return f"{v * 1e3:.3g} ms"
    return f"{v * 1e6:.0f} µs"


def span(values, fmt):
    """The median, with the range beside it where the rounds differ."""
    med = fmt(statistics.median(values))
    return med if fmt(min(values)) == fmt(max(values)) else f"{med} ({extent(values, fmt)})"


def extent(values, fmt):
    """A count the rounds (nearly) agree on: the one figure, or lowest to highest."""
    low, high = fmt(min(values)), fmt(max(values))
    if low == high:
        return low
    unit = low.rsplit(" ", 1)[-1] if " " in low else ""
    if unit and high.endswith(" " + unit):
        return f"{low[: -len(unit) - 1]}–{high}"  # "160–168 kB"
    return f"{low}–{high}"


def times(ratio):
    """A ratio in two figures, as "about 32,000 times"."""
    return f"{ratio:.2g} times" if ratio < 100 else f"about {float(f'{ratio:.2g}'):,.0f} times"


def operation_key(side):
    """The plain operation a side's name stands for ("lazy clone 2 GiB" is a lazy clone)."""
    for key, _ in OPERATIONS:
        if side == key or side.startswith(key + " "):
            return key
    return side


def costs(doc):
    """What each host-side run cost the host, by size and operation, from the savings and lazy notes."""
    out = []
    for bench in ("savings", "lazy"):
        for entry in doc["notes"].get(bench, {}).get("per_operation", []):
            for side in entry.get("sides", []):
                if side.get("rounds"):
                    out.append({"bytes": entry["bytes"], "op": operation_key(side["side"]), "rounds": side["rounds"]})
    order = [k for k, _ in OPERATIONS]
    return sorted(out, key=lambda c: (c["bytes"], order.index(c["op"]) if c["op"] in order else len(order)))


def wire_counted(doc):
    return any(doc["notes"].get(b, {}).get("wire_counted") for b in ("savings", "lazy"))


def cost_cells(c, counted):
    r = c["rounds"]

    def count(v):
        return f"{v:,.0f}"

    cells = [dict(OPERATIONS).get(c["op"], c["op"]), size_name(c["bytes"])]
    if counted:
        cells += [
            f"{extent([x['requests'] for x in r], count)} ({extent([x['request_bytes'] for x in r], amount)})",
            f"{extent([x['replies'] for x in r], count)} ({extent([x['reply_bytes'] for x in r], amount)})",
            extent([x["request_bytes"] + x["reply_bytes"] for x in r], amount),
        ]
    cells += [span([x["cpu_s"] for x in r], seconds_text), span([x["seconds"] for x in r], seconds_text)]
    return cells


def cost_table(entries, counted):
    head = ["what the host does", "file"]
    if counted:
        head += ["requests it sent (bytes)", "replies it got (bytes)", "on the wire, both ways"]
    head += ["host CPU, user + system", "time here"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(md_escape(x) for x in cost_cells(c, counted)) + " |" for c in entries]
    return out


def median_of(c, field):
    return statistics.median(x[field] for x in c["rounds"])


def curve_median(doc, series, nbytes):
    for p in doc["curve"]:
        if p["series"] == series and p["bytes"] == nbytes and p["seconds"]:
            return statistics.median(p["seconds"])
    return None


def lead_lines(doc, at, counted):
    """The page's opening, in a few plain sentences: what one clone costs the host, against a host copy."""
    clone = next((c for c in at if c["op"] == "offloaded clone"), None)
    if clone is None:
        return ["(the offloaded clone was not measured in this run)", ""]
    nbytes, size = clone["bytes"], size_name(clone["bytes"])
    clone_wire = median_of(clone, "request_bytes") + median_of(clone, "reply_bytes")
    clone_cpu, clone_s = median_of(clone, "cpu_s"), median_of(clone, "seconds")
    wire = (
        f"sends {median_of(clone, 'requests'):.0f} requests ({amount(median_of(clone, 'request_bytes'))}), gets "
        f"{median_of(clone, 'replies'):.0f} replies ({amount(median_of(clone, 'reply_bytes'))}) and "
        if counted
        else ""
    )
    lines = [
        "## In short",
        "",
        f"- **A {size} clone through the plug-in:** the host {wire}spends {seconds_text(clone_cpu)} of CPU time;"
        " the appliance copies the data on its own disk.",
    ]
    copies = [c for c in at if c["op"].startswith("host copy")]
    if copies:
        best = copies[0]
        parts = []
        if counted:
            moved = median_of(best, "request_bytes") + median_of(best, "reply_bytes")
            parts.append(f"moves {amount(moved)} over the network ({times(moved / clone_wire)} the clone's)")
        cpu = median_of(best, "cpu_s")
        parts.append(f"spends {seconds_text(cpu)} of CPU time ({times(cpu / clone_cpu)} the clone's)")
        how = dict(OPERATIONS)[best["op"]].replace("host copy ", "")
        lines.append(
            f"- **The same copy done by the host** ({how}): it {' and '.join(parts)}:"
            " every byte is read in and written back out."
        )
    else:
        lines.append(f"- **A host copy of the same file** moves at least twice the file: {amount(2 * nbytes)}.")
    # The best a host copy could do on each link: reads and writes overlapped, the link the only limit.
    quicker = [name for name, rate in LINKS if nbytes * 8 / rate > clone_s]
    others = [name for name, _ in LINKS if name not in quicker]
    text = f"- **Time:** the clone took {seconds_text(clone_s)} here, and would on any link: it hardly uses it."
    if quicker:
        best = ", ".join(f"{seconds_text(nbytes * 8 / rate)} on {name}" for name, rate in LINKS if name in quicker)
        text += (
            f" A host copy needs at least {best} (the file in one direction and out in the other at once,"
            " the link the only limit): there the clone is quicker."
        )
    if others:
        text += (
            f" On {' and '.join(others)} the link could carry a host copy about as fast as the appliance's disk"
            " copies the file: there the offload saves the host's CPU and network more than time."
        )
    lines.append(text)
    lazy = sorted((p for p in doc["curve"] if p["series"] == "lazy clone" and p["seconds"]), key=lambda p: p["bytes"])
    if lazy:
        lines.append(
            "- **Lazy clones:** where the appliance's file system shares blocks between files (reflinks; XFS made"
            f" with `mkfs.xfs -m reflink=1`), a lazy clone took {seconds_text(statistics.median(lazy[0]['seconds']))}"
            f" for {size_name(lazy[0]['bytes'])} and {seconds_text(statistics.median(lazy[-1]['seconds']))} for"
            f" {size_name(lazy[-1]['bytes'])}: its time does not grow with the file."
        )
    return lines + [""]


def projection_lines(doc, clone):
    nbytes = clone["bytes"]
    size = size_name(nbytes)
    clone_s = median_of(clone, "seconds")
    disk = curve_median(doc, "copy_file_range", nbytes)
    clone_wire = median_of(clone, "request_bytes") + median_of(clone, "reply_bytes")
    wire = (
        f"what it puts on the wire ({amount(clone_wire)}) takes {seconds_text(clone_wire * 8 / LINKS[0][1])} on"
        f" {LINKS[0][0]}"
        if clone_wire
        else "it puts a few requests on the wire"
    )
    lines = [
        "## Wall time on a real network: a projection",
        "",
        "This benchmark ran host and appliance on one machine, over loopback, which has no link speed; so",
        "the host copy's time on a real link is projected, not measured. How: a host copy must read the",
        f"whole file in and write it back out, at least 2 × {size} = {amount(2 * nbytes)}; that over the",
        "link's line rate (bits per second, no protocol overhead, so the projection flatters the host copy)",
        "is the time the link alone needs. A full-duplex link carries the reads and the writes in opposite",
        "directions, so at best they overlap and half of that is needed. The offloaded clone's time is",
        f"measured here: {wire}, so its time is the appliance's disk copying the file, the same on each link.",
        "",
        f"| link | host copy of {size}: 2 × the file over the link | at best, reads and writes overlapped"
        " | offloaded clone, measured |",
        "|---|---|---|---|",
    ]
    for name, rate in LINKS:
        one_way = 2 * nbytes * 8 / rate
        lines.append(f"| {name} | {seconds_text(one_way)} | {seconds_text(one_way / 2)} | {seconds_text(clone_s)} |")
    lines.append("")
    if disk is not None:
        lines += [
            "A host copy cannot be quicker than the appliance's disk writing the same file either (here",
            f"`copy_file_range` of it on the appliance's disk, synced, took {seconds_text(disk)}). Where the link",
            "is faster than the disk, the offload saves little time; it still saves the host's CPU and the",
            "traffic above, which then stay free for the virtual machines.",
            "",
        ]
    return lines


def memory_lines(doc):
    rows = [
        r for r in doc["rows"] if r["bench"] == "savings" and r["measure"].startswith("plug-in's process: peak memory")
    ]
    if not rows:
        return []
    r = rows[0]
    return [
        "## Memory",
        "",
        f"The host's process holding the plug-in: {figure(r['a'])} at its peak during a "
        f"{r['measure'].rsplit(' a ', 1)[-1]}, against {figure(r['b'])} before it. The data never passes",
        "through the host, so a larger file needs no more memory.",
        "",
    ]


def plot_lines(doc, png_name, plot_note):
    lines = ["## Time against file size", ""]
    lines += [f"![Clone time against file size]({png_name})" if png_name else f"(no plot: {plot_note})", ""]
    lazy = sorted((p for p in doc["curve"] if p["series"] == "lazy clone" and p["seconds"]), key=lambda p: p["bytes"])
    if lazy:
        lo, hi = lazy[0], lazy[-1]
        lines += [
            "The lazy clone's line is flat: on a file system with reflinks (here XFS, on a loop device) the",
            "appliance makes the new file share the old one's blocks, so it takes "
            f"{seconds_text(statistics.median(lo['seconds']))} for {size_name(lo['bytes'])} and "
            f"{seconds_text(statistics.median(hi['seconds']))} for {size_name(hi['bytes'])}.",
        ]
    lines += [
        "A full clone grows with the file, as the appliance's own disk copy (`copy_file_range`) does; the",
        "host copies take longer, here even with the network out of the way (loopback). NFS version 2",
        "cannot address a file past 4 GiB, so its lines stop there.",
        "",
    ]
    return lines


def load_line(m):
    load = m.get("load")
    where = f" (load average {load} at the start, on {m.get('cores', '?')} cores)" if load else ""
    return (
        f"- shared: other work ran on this machine at the same time{where}, so the times are noisy and"
        " slower than a quiet machine's; the counts of datagrams and bytes do not depend on it"
    )


def user_page(doc, png_name, plot_note, developers="performance.md"):
    m = doc["machine"]
    counted = wire_counted(doc)
    entries = costs(doc)
    table = m.get("table_mib", 0) * 2**20
    at = [c for c in entries if c["bytes"] == table] or entries
    others = [c for c in entries if c not in at]
    lines = [
        "# What offload saves",
        "",
        "With the plug-in, the host asks the storage appliance to clone a file and the appliance copies it",
        "on its own disk. Without it, the host copies the file itself: it reads every byte over the network",
        "and writes it back. This page says what the offload saves the host, measured by `bash bench/run.sh`,",
        "which writes it again. The developers' comparisons, and how each figure is measured, are in",
        f"[{developers}]({developers}).",
        "",
    ]
    lines += lead_lines(doc, at, counted)
    lines += ["## Per clone: what the host sends and spends", ""]
    if entries:
        lines += cost_table(at, counted) + [""]
        if others:
            lines += ["At the other sizes of the run:", ""] + cost_table(others, counted) + [""]
    lines += [
        "Datagrams and bytes: lowest to highest of the rounds; CPU and time: the median, the range in",
        "brackets where the rounds differ. How:",
        "",
        "- requests, replies and bytes: counted by the kernel (nftables counter rules in the benchmark's",
        "  own network namespace on the appliance's UDP port and the NFS v3 server's TCP port, both",
        "  directions, read before and after each run). Bytes are IP bytes, headers included; here each",
        "  8 KiB NFS v2 datagram is one packet, where a 1500-byte Ethernet would carry it in six fragments.",
        "  The NFS v3 copy runs over TCP: its packets are TCP segments (up to 64 KiB on loopback),",
        "  acknowledgements included; its mount and port lookups, which a host makes once, are not counted.",
        "- host CPU: the time the host's process ran, user plus system (`getrusage`), around the clone or",
        "  the copy: the process that holds the plug-in as the host does, and drives the NFS v2 copy with",
        "  its own client; for the NFS v3 copy, the `nfs-cp` program's. The appliance's work is not the",
        "  host's and is not counted.",
        "- time here: until the copy is on the appliance's disk, host and appliance on one machine.",
        "",
    ]
    if not counted:
        lines += ["The bytes on the wire were not counted in this run (see Skipped).", ""]
    clone = next((c for c in at if c["op"] == "offloaded clone"), None)
    if clone is not None:
        lines += projection_lines(doc, clone)
    lines += plot_lines(doc, png_name, plot_note)
    lines += memory_lines(doc)
    lines += ["## The machine", ""] + machine_lines(m) + [load_line(m), ""]
    lines += skipped_lines(doc)
    return "\n".join(lines) + "\n"


def how_lines(doc, commands):
    lines = ["## How each is measured", ""]
    for bench in BENCHES:
        if not any(r["bench"] == bench for r in doc["rows"]):
            continue
        lines += [f"### {SOURCES[bench]}", ""]
        lines += HOW.get(bench, [])
        if bench in commands:
            lines += ["", f"Command (as `bash bench/run.sh` ran it): `{commands[bench]}`"]
        lines.append("")
    return lines


def developer_page(doc, png_name, plot_note, commands):
    m = doc["machine"]
    notes = doc["notes"].get("savings", {})
    rounds, curve = notes.get("rounds", "?"), notes.get("curve_rounds", "?")
    lines = [
        "# Performance: the developers' comparisons",
        "",
        "Every benchmark's rows: each compares two sides that ran in the same rounds, interleaved, and its",
        "ratio is side A's figure over side B's in each round; targets are judged on the median ratio.",
        "Every benchmark ran in a network namespace of its own with its own rpcbind and appliance, stable",
        "storage on. Made by `bash bench/run.sh` (see the README's Benchmarks section), which writes this",
        "page again with [the user's page](offload-savings.md).",
        "",
        "## The machine",
        "",
    ]
    lines += machine_lines(m) + [load_line(m)]
    lines += ["", "## The table", "", markdown_table(doc["rows"]), ""]
    lines += [
        f"The savings rows ran {rounds} rounds at the table's size; the plot's other sizes {curve} each.",
        "",
    ]
    lines += how_lines(doc, commands)
    lines += ["## Clone time against file size", ""]
    lines += [f"![Clone time against file size]({png_name})" if png_name else f"(no plot: {plot_note})", ""]
    lines += skipped_lines(doc)
    return "\n".join(lines) + "\n"


def read_commands(results):
    """Each benchmark's command line from commands.tsv, the results folder named RESULTS."""
    return {name: cmd.replace(results, "RESULTS") for name, cmd in read_tsv(os.path.join(results, "commands.tsv"))}


def skipped_lines(doc):
    lines = ["## Skipped", ""]
    if not doc["skipped"] and not doc["failed"]:
        return lines + ["Nothing.", ""]
    lines += [f"- {what}: {why}" for what, why in doc["skipped"]]
    lines += [f"- FAILED: {what}: {why}" for what, why in doc["failed"]]
    return lines + [""]


def kept_section(page):
    """The scale-out section of an existing page (bench/scale-out/report.py writes it), kept when it is remade."""
    begin, end = "<!-- scale-out: made by bench/scale-out/report.py -->", "<!-- /scale-out -->"
    old = open(page, encoding="utf-8").read() if os.path.exists(page) else ""
    if begin not in old or end not in old:
        return ""
    return "\n" + begin + old.split(begin, 1)[1].split(end, 1)[0] + end + "\n"


def main():
    parser = argparse.ArgumentParser(description="bench/run.sh's table and plot from its results")
    parser.add_argument("--results", required=True, help="the folder bench/run.sh wrote its results to")
    parser.add_argument("--docs", help="also write offload-savings.md, performance.md and the plot there")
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
    results = os.path.abspath(args.results)
    commands = read_commands(results)
    pages = {
        "results.md": developer_page(doc, "clone-time.png" if plotted else "", plot_note, commands),
        "savings.md": user_page(doc, "clone-time.png" if plotted else "", plot_note, "results.md"),
    }
    for name, text in pages.items():
        with open(os.path.join(args.results, name), "w", encoding="utf-8") as f:
            f.write(text)
    print(f"pages: {os.path.join(args.results, 'results.md')} (developers), savings.md (users); results.json")

    if args.docs:
        docs = {
            "performance.md": developer_page(doc, "offload-savings.png" if plotted else "", plot_note, commands),
            "offload-savings.md": user_page(doc, "offload-savings.png" if plotted else "", plot_note),
        }
        docs["offload-savings.md"] += kept_section(os.path.join(args.docs, "offload-savings.md"))
        for name, text in docs.items():
            with open(os.path.join(args.docs, name), "w", encoding="utf-8") as f:
                f.write(text)
        if plotted:
            shutil.copyfile(png, os.path.join(args.docs, "offload-savings.png"))
        print(f"docs: {os.path.join(args.docs, 'offload-savings.md')} and performance.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
