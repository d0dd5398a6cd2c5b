#!/usr/bin/python3
"""Writes performance.md from the JSON results of the benchmark programs:
the machine, then per program a table (median, spread over the repetitions)
and a bar plot of the medians drawn by gnuplot.

Usage: report.py REPORT_DIR NAME...
"""
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys

report, names = sys.argv[1], sys.argv[2:]


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    with open("/proc/meminfo") as f:
        mem_kb = int(next(line.split()[1] for line in f if line.startswith("MemTotal")))
    return ("%s, %d CPUs, %.1f GiB memory, Linux %s, load average %s" %
            (cpu or platform.processor(), os.cpu_count(), mem_kb / 1048576, platform.release(),
             " ".join("%.2f" % x for x in os.getloadavg())))


def fmt(value, unit):
    return "%.3g %s" % (value, unit)


def plot(name, rows):
    """Bar chart of medians with the standard deviation as error bars."""
    if not shutil.which("gnuplot") or not rows:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    unit = rows[0][3]
    data = os.path.join(report, name + ".dat")
    with open(data, "w") as out:
        for i, (bench, median, stddev, u) in enumerate(rows):
            k = scale.get(u, 1.0) / scale.get(unit, 1.0)
            out.write('%d "%s" %g %g\n' % (i, bench.replace('"', "'"), median * k, stddev * k))
    png = name + ".png"
    script = f"""
set terminal pngcairo noenhanced size 900,{300 + 28 * len(rows)}
set output "{os.path.join(report, png)}"
set title "{name}: median time per iteration ({unit}), error bars one standard deviation"
set style fill solid 0.6
set boxwidth 0.6
set yrange [-1:{len(rows)}]
set ytics nomirror
set xlabel "{unit}"
set grid xtics
unset key
plot "{data}" using ($3/2):1:(0):3:($1-0.3):($1+0.3):ytic(2) with boxxyerror, \\
     "{data}" using 3:1:4 with xerrorbars lc "black"
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    return png if done.returncode == 0 else None


lines = ["# Performance report", "",
         "Measured %s UTC on: %s." % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), machine()), "",
         "Every benchmark program of `bench/` ran once, each benchmark repeated; the table gives the median",
         "and the coefficient of variation over the repetitions (CPU-bound figures; other work on the machine",
         "widens the spread).", ""]
for name in names:
    lines += ["## " + name, ""]
    failed = os.path.join(report, name + ".failed")
    try:
        with open(os.path.join(report, name + ".json")) as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = None
    if os.path.exists(failed) or result is None:
        with open(os.path.join(report, name + ".log")) as f:
            tail = f.read().strip().splitlines()[-5:]
        lines += ["Did not complete:", "", "```"] + tail + ["```", ""]
        if result is None:
            continue
    by_name = {}
    for b in result.get("benchmarks", []):
        if b.get("run_type") != "aggregate":
            continue
        by_name.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
    rows = []
    lines += ["| benchmark | median | spread (CV) | items/s (median) |", "|---|---|---|---|"]
    for bench, agg in by_name.items():
        median = agg.get("median", {})
        unit = median.get("time_unit", "ns")
        cv = agg.get("cv", {}).get("real_time")
        stddev = agg.get("stddev", {}).get("real_time", 0.0)
        items = median.get("items_per_second")
        lines.append("| `%s` | %s | %s | %s |" % (
            bench, fmt(median.get("real_time", 0.0), unit), "%.1f %%" % (cv * 100) if cv is not None else "-",
            "%.3g" % items if items else "-"))
        rows.append((bench, median.get("real_time", 0.0), stddev, unit))
    png = plot(name, rows)
    lines += ["", "![%s](%s)" % (name, png) if png else "(no plot: gnuplot missing or failed)", ""]

with open(os.path.join(report, "performance.md"), "w") as out:
    out.write("\n".join(lines) + "\n")
