#!/usr/bin/env bash
# Builds and runs every benchmark program of the project (bench/*_bench.cpp)
# in one go, each repeated (median and spread), and writes
# build/report/performance.md with the machine described, a table per program
# and a plot (PNG, gnuplot) per program. Run as root: some benchmarks enter
# private namespaces and start processes of a test user.
# Usage: scripts/bench.sh [REPETITIONS]   (default 5)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
repetitions=${1:-5}
report=$build/report

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for src in "$top"/bench/*_bench.cpp; do names+=("$(basename "$src" .cpp)"); done
cmake --build "$build" --target "${names[@]}"

rm -rf "$report"
mkdir -p "$report"
for name in "${names[@]}"; do
  echo "bench: $name" >&2
  # A failing program is reported in the table, not hidden.
  "$build/bench/$name" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$report/$name.json" --benchmark_out_format=json \
    >"$report/$name.log" 2>&1 || echo "$?" >"$report/$name.failed"
done
python3 "$top/scripts/bench/report.py" "$report" "${names[@]}"
echo "bench: wrote $report/performance.md" >&2
