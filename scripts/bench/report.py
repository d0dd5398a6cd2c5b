#!/usr/bin/python3
"""Writes performance.md from what scripts/bench.sh collected in REPORT_DIR:
the machine and the lane, a main table of the headline figures, then per
comparison a table (median and spread over the rounds or repetitions) and a
bar plot drawn by gnuplot. A comparison whose program failed or whose legs
did not count shows as failed, with the tail of its output.

Usage: report.py REPORT_DIR BENCHMARK_PROGRAM...
"""
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys

report, names = sys.argv[1], sys.argv[2:]


def read(name):
    try:
        with open(os.path.join(report, name)) as f:
            return f.read()
    except OSError:
        return None


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    with open("/proc/meminfo") as f:
        mem_kb = int(next(line.split()[1] for line in f if line.startswith("MemTotal")))
    return ("%s, %d cores, %.1f GiB memory, Linux %s, load average %s at the end of the run" %
            (cpu or platform.processor(), os.cpu_count(), mem_kb / 1048576, platform.release(),
             (read("loadavg") or " ".join("%.2f" % x for x in os.getloadavg())).strip()))


def lane():
    """Where the lane figures come from, in words."""
    words = (read("lane.txt") or "none").split()
    if words[0] == "host":
        return "this machine's kernel (%s), which has the nftables queue expression" % words[1], False
    if words[0] == "qemu":
        kver, smp, mem = (words + ["?"] * 4)[1:4]
        chrt = " ".join(words[4:]) or "?"
        return ("an **emulated** guest: Debian's stock kernel %s under qemu with software emulation (TCG, no KVM), "
                "%s vCPUs, %s memory, on this machine; code there runs several times slower than on the "
                "hardware, so compare the legs of one run with each other, not with host figures "
                "(VM run under: %s)" % (kver, smp, mem, chrt)), True
    return "not available (no kernel with the nftables queue expression and no real-kernel lane)", False


def spread(values, fmt="%.3g"):
    """Median (min-max) of the values, or None."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    m = statistics.median(values)
    if len(values) == 1:
        return fmt % m
    return (fmt + " (" + fmt + "–" + fmt + ")") % (m, min(values), max(values))


def cell(values, fmt="%.3g"):
    return spread(values, fmt) or "**failed**"


def tail(name, lines=8):
    text = ((read(name + ".log") or "") + (read(name + ".txt") or "")).strip().splitlines()
    return ["```"] + text[-lines:] + ["```"]


def failed_note(name):
    code = read(name + ".failed")
    if code is None:
        return []
    return ["**The program failed** (exit status %s); the end of its output:" % code.strip(), ""] + tail(name) + [""]


def plot(name, title, unit, rows):
    """Horizontal bars of medians with min-max whiskers; rows: (label, values)."""
    rows = [(label, [v for v in values if v is not None]) for label, values in rows]
    rows = [(label, values) for label, values in rows if values]
    if not shutil.which("gnuplot") or not rows:
        return None
    data = os.path.join(report, name + ".dat")
    with open(data, "w") as out:
        for i, (label, values) in enumerate(rows):
            out.write('%d "%s" %g %g %g\n' % (i, label.replace('"', "'"), statistics.median(values), min(values),
                                              max(values)))
    png = name + ".png"
    script = f"""
set terminal pngcairo noenhanced size 900,{200 + 30 * len(rows)}
set output "{os.path.join(report, png)}"
set title "{title}: median, whiskers min-max"
set style fill solid 0.6
set yrange [-1:{len(rows)}]
set xrange [0:*]
set ytics nomirror
set xlabel "{unit}"
set grid xtics
unset key
plot "{data}" using ($3/2):1:($3/2):(0.3):ytic(2) with boxxyerror, \\
     "{data}" using 3:1:4:5 with xerrorbars lc "black" pt 0
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    return png if done.returncode == 0 else None


def image(png, name):
    return ["", "![%s](%s)" % (name, png) if png else "(no plot: gnuplot missing or nothing measured)", ""]


main = []  # rows of the main table: comparison, figure, result, ratio, where
lane_words, emulated = lane()
where_lane = "lane (emulated)" if emulated else "lane"


# --- captured TCP vs SOCKS5 direct vs redsocks -------------------------------------------------------------
def tcp_section():
    name = "tcp_relay_lane"
    text = read(name + ".txt") or ""
    paths = ["captured", "direct", "redsocks", "no proxy"]
    rate = {(m, p): {} for m in ("upload", "download") for p in paths}
    setup = {p: {} for p in paths}
    for line in text.splitlines():
        m = re.match(r"round (\d+) (upload|download)\s+(captured|direct|redsocks|no proxy)\s+([\d.]+) MiB/s", line)
        if m:
            rate[(m.group(2), m.group(3))][int(m.group(1))] = float(m.group(4))
        m = re.match(r"round (\d+) setup\s+(\w+)\s+(\d+) connections in ([\d.]+) s\s+([\d.]+) conn/s\s+"
                     r"p50 ([\d.]+) ms\s+p99 ([\d.]+) ms", line)
        if m:
            setup[m.group(2)][int(m.group(1))] = (float(m.group(5)), float(m.group(6)), float(m.group(7)))

    def ratios(series, a, b, bigger_is_better=True):
        out = []
        for r, x in series[a].items():
            y = series[b].get(r)
            if y:
                out.append(x / y)
        return out

    lines = ["## Captured TCP: through the helper vs SOCKS5 directly vs redsocks", "",
             "A desktop program's bulk upload and download (one direction at a time) and its connection set-up "
             "(connect to the first byte of the server's answer, one connection after another), captured through "
             "the helper and v2ray, against the same program speaking SOCKS5 to the same v2ray itself, and against "
             "redsocks in front of the same v2ray; legs interleaved per round, every leg checked in v2ray's access "
             "log (bench/tcp_relay_lane.cpp). Ran in " + lane_words + ".", ""]
    lines += failed_note(name)
    lines += ["| figure | captured | direct | redsocks | no proxy | captured/direct | captured/redsocks |",
              "|---|---|---|---|---|---|---|"]
    for mode in ("upload", "download"):
        series = {p: rate[(mode, p)] for p in paths}
        lines.append("| %s MiB/s | %s | %s | %s | %s | %s | %s |" % (
            mode, *(cell(list(series[p].values()), "%.1f") for p in paths),
            cell(ratios(series, "captured", "direct"), "%.2f"), cell(ratios(series, "captured", "redsocks"), "%.2f")))
    for label, k, fmt in (("set-up p50 ms", 1, "%.2f"), ("set-up p99 ms", 2, "%.2f"), ("connections/s", 0, "%.1f")):
        series = {p: {r: v[k] for r, v in setup[p].items()} for p in paths}
        lines.append("| %s | %s | %s | %s | – | %s | %s |" % (
            label, *(cell(list(series[p].values()), fmt) for p in paths[:3]),
            cell(ratios(series, "captured", "direct"), "%.2f"), cell(ratios(series, "captured", "redsocks"), "%.2f")))
    lines += ["", "Throughput and connections/s per round; set-up percentiles per round over that round's "
              "connections; ratios per round, captured over the other leg of the same round. "
              "Legs that did not count (the helper stopped routing, the core did not log the connection) and the "
              "helper's own CPU time are in the program's output below.", ""]
    details = [l for l in text.splitlines() if l.startswith(("  ", "helper restarts", "one nft run", "CPU s/GiB"))]
    if details:
        lines += ["<details><summary>notes from the run</summary>", "", "```"] + details[:40] + ["```", "",
                                                                                                "</details>", ""]
    rows = [("%s %s" % (mode, p), list(rate[(mode, p)].values())) for mode in ("upload", "download") for p in paths]
    lines += image(plot(name, "Captured TCP vs SOCKS5 direct vs redsocks", "MiB/s", rows), name)
    rows = [("set-up p50 " + p, [v[1] for v in setup[p].values()]) for p in paths[:3]]
    rows += [("set-up p99 " + p, [v[2] for v in setup[p].values()]) for p in paths[:3]]
    lines += image(plot(name + "_setup", "Connection set-up", "ms", rows), name + "_setup")

    for mode in ("upload", "download"):
        series = {p: rate[(mode, p)] for p in paths}
        main.append(("Captured TCP vs direct vs redsocks", mode + " MiB/s (captured / direct / redsocks)",
                     " / ".join(cell(list(series[p].values()), "%.1f") for p in paths[:3]),
                     "%s vs direct, %s vs redsocks" % (cell(ratios(series, "captured", "direct"), "%.2f"),
                                                        cell(ratios(series, "captured", "redsocks"), "%.2f")),
                     where_lane))
    for label, k, fmt in (("set-up p50 ms", 1, "%.2f"), ("set-up p99 ms", 2, "%.2f"), ("connections/s", 0, "%.1f")):
        series = {p: {r: v[k] for r, v in setup[p].items()} for p in paths}
        main.append(("Captured TCP vs direct vs redsocks", label + " (captured / direct / redsocks)",
                     " / ".join(cell(list(series[p].values()), fmt) for p in paths[:3]),
                     "%s vs direct, %s vs redsocks" % (cell(ratios(series, "captured", "direct"), "%.2f"),
                                                        cell(ratios(series, "captured", "redsocks"), "%.2f")),
                     where_lane))
    return lines


# --- queueing cost -----------------------------------------------------------------------------------------
def queue_section():
    name = "queue_throughput"
    text = read(name + ".txt") or ""
    legs = {"queued": {}, "unqueued": {}, "queue only": {}}
    for line in text.splitlines():
        m = re.match(r"(\d+)\s+(queued|unqueued|queue only)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*$", line)
        if m:
            legs[m.group(2)][int(m.group(1))] = (float(m.group(3)), float(m.group(4)), float(m.group(5)))
    ratio = [legs["queued"][r][0] / v[0] for r, v in legs["unqueued"].items() if r in legs["queued"] and v[0] > 0]
    only = [legs["queue only"][r][0] / v[0] for r, v in legs["unqueued"].items() if r in legs["queue only"] and v[0] > 0]
    lines = ["## Bypassing bulk flow: capture on (every packet queued and decided) vs off", "",
             "Bulk TCP of a bypassing flow of a test user over a veth pair with MTU 1500 (segmentation offload off, "
             "so the hook sees wire-sized packets), every packet through the helper's netfilter queue client and "
             "packet step (iptables NFQUEUE), against the same flow unqueued, and the queue client alone "
             "(accept without the packet step); legs rotated per round (bench/queue_throughput.cpp). Ran on this "
             "machine's kernel.", ""]
    lines += failed_note(name)
    lines += ["| leg | Mbit/s | packets/s | mean packet bytes | ratio to unqueued |", "|---|---|---|---|---|"]
    for leg in ("queued", "unqueued", "queue only"):
        v = legs[leg].values()
        r = ratio if leg == "queued" else only if leg == "queue only" else [1.0] if legs["unqueued"] else []
        lines.append("| %s | %s | %s | %s | %s |" % (leg, cell([x[0] for x in v], "%.0f"), cell([x[1] for x in v], "%.0f"),
                                                    cell([x[2] for x in v], "%.0f"), cell(r, "%.2f")))
    lines += image(plot(name, "Bypassing bulk TCP, queued vs unqueued", "Mbit/s",
                        [(leg, [x[0] for x in legs[leg].values()]) for leg in legs]), name)
    main.append(("Bypassing bulk flow, capture on vs off", "Mbit/s queued / unqueued",
                 "%s / %s" % (cell([x[0] for x in legs["queued"].values()], "%.0f"),
                              cell([x[0] for x in legs["unqueued"].values()], "%.0f")),
                 cell(ratio, "%.2f"), "host"))
    return lines


# --- UDP ---------------------------------------------------------------------------------------------------
def udp_section():
    name = "udp_relay_throughput"
    text = read(name + ".txt") or ""
    legs = {"captured": {}, "direct": {}}
    # Per leg: paced sent/s, received/s, loss %, kernel drops at listener, core and sink, helper CPU us per
    # datagram, helper drops; the paced line follows its leg's line.
    paced = {"captured": {}, "direct": {}}
    helper_drops = {}
    last = None
    for line in text.splitlines():
        m = re.match(r"(\d+)\s+(captured|direct)\s+([\d.]+)\s+([\d.]+)%\s+([\d.]+)\s+([\d.]+)\s+(-?[\d.]+)%\s+(\d+)", line)
        if m:
            legs[m.group(2)][int(m.group(1))] = tuple(float(m.group(i)) for i in (3, 4, 5, 6, 7))
            last = (m.group(2), int(m.group(1)))
            helper_drops[last] = float(m.group(8))
            continue
        m = re.match(r"paced\s+(captured|direct)\s+([\d.]+) sent/s\s+([\d.]+) rcvd/s\s+(-?[\d.]+)% loss; kernel drops: "
                     r"listener (\d+), core (\d+), sink (\d+); helper CPU ([\d.]+) us", line)
        if m and last and last[0] == m.group(1):
            paced[m.group(1)][last[1]] = tuple(float(m.group(i)) for i in range(2, 9)) + (helper_drops[last],)
    stopped = [l for l in text.splitlines() if l.startswith("routing stopped")]

    def ratio(k):
        return [v[k] / legs["direct"][r][k] for r, v in legs["captured"].items()
                if r in legs["direct"] and legs["direct"][r][k] > 0]

    lines = ["## UDP datagrams per second: through the helper vs directly through the core", "",
             "1,200-byte datagrams of a desktop program: request/response (one outstanding) and one-way (sent and "
             "received at the far sink), through the helper's UDP relay and v2ray (captured) against the same "
             "program using v2ray's UDP association itself; legs interleaved per round "
             "(bench/udp_relay_throughput.cpp). Ran on this machine's kernel: the capture's road (mark, route, "
             "TPROXY) is built by the program and each flow's first datagram decided by the packet step, since "
             "this kernel lacks the queue expression; the relay path is the helper's own.", ""]
    lines += failed_note(name)
    lines += ["\n".join(stopped), ""] if stopped else []
    lines += ["| leg | request/response per s | one-way sent per s | one-way received per s | one-way loss |",
              "|---|---|---|---|---|"]
    for leg in ("captured", "direct"):
        v = legs[leg].values()
        lines.append("| %s | %s | %s | %s | %s |" % (leg, cell([x[0] for x in v], "%.0f"), cell([x[2] for x in v], "%.0f"),
                                                    cell([x[3] for x in v], "%.0f"), cell([x[4] for x in v], "%.1f") + " %"))
    lines.append("| captured/direct | %s | %s | %s | |" % (cell(ratio(0), "%.2f"), cell(ratio(2), "%.2f"),
                                                          cell(ratio(3), "%.2f")))
    if any(paced.values()):
        pratio = [v[1] / paced["direct"][r][1] for r, v in paced["captured"].items()
                  if r in paced["direct"] and paced["direct"][r][1] > 0]
        lines += ["", "Paced one-way (the sender at VELNOR_UDP_PACE, default 10,000 datagrams/s), and where each leg's "
                  "datagrams were lost: the kernel's drops at the helper's listener, the core's UDP socket and the "
                  "sink (receive buffer full), the helper's own drops, and the helper's relay threads' CPU time per "
                  "datagram they handled.", "",
                  "| leg | paced sent per s | paced received per s | paced loss | drops: listener / core / sink / "
                  "helper (per leg) | helper CPU per datagram |", "|---|---|---|---|---|---|"]
        for leg in ("captured", "direct"):
            v = paced[leg].values()
            lines.append("| %s | %s | %s | %s | %s / %s / %s / %s | %s |" % (
                leg, cell([x[0] for x in v], "%.0f"), cell([x[1] for x in v], "%.0f"),
                cell([x[2] for x in v], "%.1f") + " %", cell([x[3] for x in v], "%.0f"),
                cell([x[4] for x in v], "%.0f"), cell([x[5] for x in v], "%.0f"), cell([x[7] for x in v], "%.0f"),
                cell([x[6] for x in v], "%.1f") + " µs" if leg == "captured" else ""))
        lines.append("| captured/direct | | %s | | | |" % cell(pratio, "%.2f"))
    rows = [("%s %s" % (kind, leg), [x[k] for x in legs[leg].values()])
            for kind, k in (("request/response", 0), ("one-way received", 3)) for leg in legs]
    lines += image(plot(name, "UDP datagrams per second", "datagrams/s", rows), name)
    main.append(("UDP through the helper vs directly", "request/response per s (captured / direct)",
                 "%s / %s" % (cell([x[0] for x in legs["captured"].values()], "%.0f"),
                              cell([x[0] for x in legs["direct"].values()], "%.0f")), cell(ratio(0), "%.2f"), "host"))
    main.append(("UDP through the helper vs directly", "one-way received per s (captured / direct)",
                 "%s / %s" % (cell([x[3] for x in legs["captured"].values()], "%.0f"),
                              cell([x[3] for x in legs["direct"].values()], "%.0f")), cell(ratio(3), "%.2f"), "host"))
    return lines


# --- helper memory -----------------------------------------------------------------------------------------
def memory_section():
    name = "helper_memory"
    text = read(name + ".txt") or ""
    states = {"idle": [], "tcp": [], "udp-idle": [], "udp": []}
    extra = {}
    failures = []
    for line in text.splitlines():
        if line.startswith("memory "):
            f = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
            states.setdefault(f["state"], []).append(f)
        elif line.startswith("failed "):
            failures.append(line)
    flows = next((f.get("flows") for f in states["tcp"]), None)

    def kib(state, key="rss_kib"):
        return [int(f[key]) / 1024 for f in states[state] if int(f.get(key, -1)) >= 0]

    rows = [("idle (capture active)", kib("idle"), ""),
            ("%s TCP flows held open" % (flows or "1,000"), kib("tcp"),
             "relayed through v2ray (per round): %s; failed to connect: %s" % (
                 ", ".join("%s of %s" % (f.get("relayed", "?"), f.get("flows", "?")) for f in states["tcp"]),
                 ", ".join(f.get("failed", "?") for f in states["tcp"]))),
            ("idle, helper for the UDP phase", kib("udp-idle"), ""),
            ("UDP sessions filled until the budget refuses (peak sampled while full)",
             [int(f["sampled_peak_kib"]) / 1024 for f in states["udp"]],
             "datagrams sent %s, refused (dropped_packets) %s, sessions %s" % (
                 ", ".join(f.get("sent", "?") for f in states["udp"]),
                 ", ".join(f.get("dropped", "?") for f in states["udp"]),
                 ", ".join(f.get("sessions", "?") for f in states["udp"])))]
    lines = ["## Helper resident memory", "",
             "VmRSS of the real helper process (VelnorAppTraffic started with --uid/--host-pid, prepared and "
             "activated over its control socket by a stand-in of the desktop client): idle with capture active; "
             "with a desktop program's TCP connections captured, relayed through v2ray (checked in its access log) "
             "and held open; and with a UDP program sending 15 of the largest datagrams from each of 96 sockets to "
             "a core that never answers the association, so every datagram waits in its session until the 64 MiB "
             "budget refuses more (refusals counted in dropped_packets). A fresh helper per phase and round "
             "(bench/helper_memory.cpp). Ran in " + lane_words + "; resident sizes depend little on the "
             "emulation.", ""]
    lines += failed_note(name)
    if failures:
        lines += ["Measurements that did not happen:", "", "```"] + [l[:400] for l in failures] + ["```", ""]
    if any(f.get("dropped") == "0" for f in states["udp"]):
        lines += ["In a round with 0 refused datagrams the budget's limit was not seen; that round's figure is "
                  "the resident size with the sessions as full as they got.", ""]
    lines += ["A TCP connection counts as relayed when v2ray logged it; one that the capture let pass (when the "
              "helper's lease ran out on the starved emulated machine, new flows leave directly, by design) "
              "reached the server without the helper and is held but not relayed.", ""]
    lines += ["| state | VmRSS MiB | peak VmHWM MiB | notes |", "|---|---|---|---|"]
    for label, values, note in rows:
        state = {0: "idle", 1: "tcp", 2: "udp-idle", 3: "udp"}[rows.index((label, values, note))]
        lines.append("| %s | %s | %s | %s |" % (label, cell(values, "%.1f"), cell(kib(state, "hwm_kib"), "%.1f"), note))
    short_labels = ["idle", "TCP flows held", "idle (UDP phase)", "UDP budget full"]
    lines += image(plot(name, "Helper resident memory (VmRSS)", "MiB",
                        [(short_labels[i], r[1]) for i, r in enumerate(rows)]), name)
    short = [f for f in states["tcp"] if f.get("relayed") != f.get("flows")]
    tcp_note = " (relayed: %s)" % ", ".join("%s of %s" % (f.get("relayed"), f.get("flows")) for f in short) if short else ""
    udp_note = " (no refusal seen)" if any(f.get("dropped") == "0" for f in states["udp"]) else ""
    main.append(("Helper resident memory", "VmRSS MiB idle / %s TCP flows / UDP budget full" % (flows or "1,000"),
                 "%s / %s%s / %s%s" % (cell(kib("idle"), "%.1f"), cell(kib("tcp"), "%.1f"), tcp_note,
                                   cell([int(f["sampled_peak_kib"]) / 1024 for f in states["udp"]], "%.1f"), udp_note),
                 "–", where_lane))
    return lines


# --- Google Benchmark programs -----------------------------------------------------------------------------
gbench = {}


def gbench_section(name):
    lines = ["### " + name, ""]
    failed = read(name + ".failed") is not None
    try:
        result = json.loads(read(name + ".json") or "")
    except ValueError:
        result = None
    if failed or result is None:
        lines += ["Did not complete:", ""] + tail(name, 5) + [""]
        if result is None:
            return lines
    by_name, errors = {}, {}
    for b in result.get("benchmarks", []):
        if b.get("error_occurred"):
            errors[b.get("run_name", b["name"])] = b.get("error_message", "error")
            continue
        if b.get("run_type") != "aggregate":
            continue
        by_name.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
    rows = []
    lines += ["| benchmark | median | spread (CV) | items/s (median) | counters |", "|---|---|---|---|---|"]
    for bench, agg in by_name.items():
        median = agg.get("median", {})
        unit = median.get("time_unit", "ns")
        cv = agg.get("cv", {}).get("real_time")
        items = median.get("items_per_second")
        counters = ", ".join("%s %.3g" % (k, v) for k, v in median.items()
                             if k not in ("items_per_second",) and isinstance(v, (int, float)) and k in
                             ("allocs", "missed", "failed"))
        lines.append("| `%s` | %.3g %s | %s | %s | %s |" % (bench, median.get("real_time", 0.0), unit,
                                                           "%.1f %%" % (cv * 100) if cv is not None else "-",
                                                           "%.3g" % items if items else "-", counters or "-"))
        gbench[(name, bench)] = median
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
        rows.append((bench, median.get("real_time", 0.0) * scale * 1e6))
    for bench, message in errors.items():
        lines.append("| `%s` | **failed**: %s | | | |" % (bench, message))
        gbench[(name, bench)] = None
    png = plot(name, name + ": median time per iteration", "microseconds", [(b, [v]) for b, v in rows])
    lines += image(png, name)
    return lines


def per_second(name, bench):
    m = gbench.get((name, bench))
    if not m:
        return "**failed**" if (name, bench) in gbench else "not run"
    items = m.get("items_per_second")
    if not items:
        unit = m.get("time_unit", "ns")
        t = m.get("real_time", 0) * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
        items = 1 / t if t else 0
    extra = ""
    for k in ("missed", "failed"):
        if m.get(k):
            extra = " (%.0f %% %s the 250 ms scan limit)" % (m[k] * 100, "missed:" if k == "missed" else "failed:")
    return "%.3g/s%s" % (items, extra)


def time_of(name, bench):
    m = gbench.get((name, bench))
    if not m:
        return "**failed**" if (name, bench) in gbench else "not run"
    return "%.3g %s" % (m["real_time"], m.get("time_unit", "ns"))


lines = []
sections = []
sections += tcp_section()
sections += queue_section()
sections += udp_section()
sections += memory_section()
gsections = ["## Benchmark programs (Google Benchmark, bench/*_bench.cpp)", "",
             "Each benchmark repeated; the table gives the median and the coefficient of variation over the "
             "repetitions (CPU-bound figures measured on this machine; other work on it widens the spread).", ""]
for name in names:
    gsections += gbench_section(name)

for n in (10, 300, 2000):
    main.append(("Owner lookup, %s user processes" % format(n, ","), "lookups per second",
                 per_second("decide_bench", "BM_OwnerLookup/processes:%d" % n), "–", "host"))
for n in (10, 300, 2000):
    main.append(("New-flow decision, %s user processes" % format(n, ","), "decisions per second",
                 per_second("decide_bench", "BM_DecideNewFlow/processes:%d" % n), "–", "host"))
for bench, label in (("BM_DecideCapturedTcpWithSession", "captured TCP with its session"),
                     ("BM_DecideBypassTcp", "bypassing TCP (owner re-checked)"),
                     ("BM_DecideCapturedUdp", "captured UDP (owner re-checked)")):
    main.append(("`decide` on a remembered flow", label, per_second("decide_bench", bench), "–", "host"))
match = [b for (n, b) in gbench if n == "match_bench"]
for bench in match:
    main.append(("`Match`, largest snapshot (256 rules)", bench, time_of("match_bench", bench), "–", "host"))
for (n, b) in list(gbench):
    if n == "system_discovery_bench" and b.startswith("BM_FullDiscovery"):
        main.append(("Discovery cycle", b, time_of(n, b), "–", "host"))

finished = (read("finished") or "").strip()
now = (datetime.datetime.strptime(finished, "%Y-%m-%d %H:%M") if finished
       else datetime.datetime.now(datetime.timezone.utc))
seconds = read("seconds")
command = (read("command") or "sudo ./scripts/bench.sh").strip()
lines += ["# Performance report", "",
          "Measured %s UTC%s on: %s." % (now.strftime("%Y-%m-%d %H:%M"),
                                         " (the run took %d minutes)" % (int(seconds) // 60) if seconds else "",
                                         machine()), "",
          "Lane figures (marked *lane* below) come from " + lane_words + ". The other figures come from this "
          "machine directly. Every ratio is as measured.", "",
          "Rerun: `" + command + "` (from the checkout, as root; the report is written to "
          "build/report/performance.md).", "",
          "## Main figures", "",
          "Median (min–max) over the rounds or repetitions of this run.", "",
          "| comparison | figure | result | ratio | measured in |", "|---|---|---|---|---|"]
for row in main:
    lines.append("| %s | %s | %s | %s | %s |" % row)
lines += [""] + sections + gsections

with open(os.path.join(report, "main_table.md"), "w") as out:
    out.write("\n".join(["| comparison | figure | result | ratio | measured in |", "|---|---|---|---|---|"] +
                        ["| %s | %s | %s | %s | %s |" % row for row in main]) + "\n")
with open(os.path.join(report, "performance.md"), "w") as out:
    out.write("\n".join(lines) + "\n")
