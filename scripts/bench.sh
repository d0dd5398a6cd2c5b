#!/usr/bin/env bash
# Builds and runs every benchmark of the project in one go and writes
# build/report/performance.md: the machine described, a table and a plot
# (PNG, gnuplot) per comparison, each measured side by side in one run and
# repeated (median and spread):
#   - the Google Benchmark programs bench/*_bench.cpp (owner lookup and
#     new-flow decisions at 10/300/2,000 processes, decisions on remembered
#     flows, matching, discovery, ...), on this machine;
#   - bypassing bulk TCP with every packet queued and decided vs not queued
#     (bench/queue_throughput.cpp), on this machine;
#   - UDP through the helper vs directly through the core
#     (bench/udp_relay_throughput.cpp), on this machine;
#   - captured TCP through the helper vs SOCKS5 directly vs redsocks
#     (bench/tcp_relay_lane.cpp) and the real helper's resident memory
#     (bench/helper_memory.cpp), in the real-kernel lane (an emulated qemu
#     guest) unless this kernel has the nftables queue expression.
# A comparison that fails shows as failed in the report; nothing is dropped.
# Run as root: the benchmarks enter private namespaces and start processes of
# test users.
#
# Usage: scripts/bench.sh [REPETITIONS]   (default 3)
# Environment:
#   VELNOR_LANE_CHRT=1   run the lane's VM under `chrt -r 1`: on a loaded host
#                        the guest's nft runs can take over 1 s and end the
#                        helper's capture lease in the middle of a leg
#   LANE_MIB_PER_LEG, LANE_CONNECTIONS, MEMORY_FLOWS   sizes of the lane runs
#                        (default 16 MiB, 50 connections, 1000 flows)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
repetitions=${1:-3}
report=$build/report
lane=$("$top/scripts/vm_lane.sh")
mib=${LANE_MIB_PER_LEG:-16}
connections=${LANE_CONNECTIONS:-50}
flows=${MEMORY_FLOWS:-1000}

"$top/scripts/setup.sh"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
names=()
for src in "$top"/bench/*_bench.cpp; do names+=("$(basename "$src" .cpp)"); done
sides=(queue_throughput udp_relay_throughput tcp_relay_lane helper_memory)
cmake --build "$build" --target "${names[@]}" "${sides[@]}" tcp_lane_peer VelnorAppTraffic test_fixtures

rm -rf "$report"
mkdir -p "$report"
started=$(date +%s)
# The exact command, for the report.
printf 'sudo %s./scripts/bench.sh %s\n' "$([[ ${VELNOR_LANE_CHRT:-} == 1 ]] && echo 'VELNOR_LANE_CHRT=1 ')" \
  "$repetitions" >"$report/command"

for name in "${names[@]}"; do
  echo "bench: $name" >&2
  # A failing program is reported in the table, not hidden.
  "$build/bench/$name" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$report/$name.json" --benchmark_out_format=json \
    >"$report/$name.log" 2>&1 || echo "$?" >"$report/$name.failed"
done

# Side-by-side programs: output in NAME.txt, a non-zero exit in NAME.failed.
side() {
  local name=$1
  shift
  echo "bench: $name" >&2
  "$@" >"$report/$name.txt" 2>"$report/$name.log" || echo "$?" >"$report/$name.failed"
}

side queue_throughput timeout 900 "$build/bench/queue_throughput" 3 "$repetitions"
side udp_relay_throughput timeout 900 "$build/bench/udp_relay_throughput" 3 "$repetitions"

# The lane: this kernel when it loads the queue expression, else the
# emulated guest (recorded in lane.txt for the report).
if unshare -n nft -f - >/dev/null 2>&1 <<'NFT'
table inet queue_probe { chain c { type filter hook output priority 0; meta l4proto tcp queue num 1 bypass; } }
NFT
then
  echo "host $(uname -r)" >"$report/lane.txt"
  in_lane() { timeout 3000 "$@"; }
elif [[ -x $lane/vm-run ]]; then
  "$lane/setup" >/dev/null
  chrt=()
  if [[ ${VELNOR_LANE_CHRT:-} == 1 ]]; then
    chrt=(chrt -r 1)
    # At a real-time priority the guest's boot-time check of its timer can
    # fail under emulation (kernel panic "IO-APIC + timer doesn't work").
    export VM_RUN_KARGS="${VM_RUN_KARGS:+$VM_RUN_KARGS }no_timer_check"
  fi
  printf 'qemu %s %s %s %s\n' "$(cat /var/lib/vm-run/kver 2>/dev/null || echo unknown)" "${VM_RUN_SMP:-2}" \
    "${VM_RUN_MEM:-2G}" "${chrt[*]:-none}" >"$report/lane.txt"
  # Exit 125 is the VM failing to boot or report, not the benchmark: one
  # more try, and both attempts stay in the log.
  in_lane() {
    local status=0
    "${chrt[@]}" "$lane/vm-run" --share "$top" --share "$build" --timeout 2400 -- "$@" || status=$?
    if [[ $status == 125 ]]; then
      echo "bench: the VM failed (125); trying once more" >&2
      status=0
      "${chrt[@]}" "$lane/vm-run" --share "$top" --share "$build" --timeout 2400 -- "$@" || status=$?
    fi
    return "$status"
  }
else
  echo "none" >"$report/lane.txt"
  in_lane() { echo "no kernel with the nftables queue expression and no real-kernel lane" >&2; return 77; }
fi
side tcp_relay_lane in_lane "$build/bench/tcp_relay_lane" "$mib" "$repetitions" "$connections"
side helper_memory in_lane "$build/bench/helper_memory" "$repetitions" "$flows"

echo "$(( $(date +%s) - started ))" >"$report/seconds"
date -u '+%Y-%m-%d %H:%M' >"$report/finished"
cut -d' ' -f1-3 /proc/loadavg >"$report/loadavg"
python3 "$top/scripts/bench/report.py" "$report" "${names[@]}"
echo "bench: wrote $report/performance.md" >&2
