#!/usr/bin/env bash
# The helper's reliability campaign (tests/soak/soak.cpp); not part of the
# regular test run. Three parts, each in private namespaces with the real
# helper, v2ray and far echo servers:
#   kill       the helper SIGKILLed while routing, during "activate" and
#              during "stop"; the next helper must leave nothing behind and
#              route again
#   lifecycle  prepare/activate/pause/resume/stop with traffic; descriptors,
#              threads and resident memory must not climb
#   load       control clients asking for the status in a loop while TCP
#              flows and UDP sessions are relayed; latency, and every flow's
#              bytes hashed at both ends
# Runs on this kernel when it has the nftables queue expression, otherwise in
# the real-kernel lane (../shared/tools/vm), the lane's CPUs under chrt -r 1
# when allowed (its slow nft runs otherwise trip the 1 s lease renewal on a
# busy machine). Run as root. Exits non-zero when any part failed; the output
# is also kept in build/report/soak.txt.
#
# Usage: scripts/soak.sh [--kill N] [--lifecycle N] [--every N] [--clients N]
#                        [--tcp N] [--udp N] [--parallel N] [--pause-every MS]
#                        [--parts "kill lifecycle load"]
# Defaults: 100 kill cycles, 1000 lifecycle cycles sampled every 100,
# 16 control clients with 1000 TCP flows (8 at a time) and 500 UDP sessions
# (4 at a time), all parts. --pause-every MS pauses and resumes the helper
# that often while the load part's traffic runs.
# SOAK_SEED fixes the kill moments.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
lane=$("$top/scripts/vm_lane.sh")

kill_cycles=100 lifecycle_cycles=1000 every=100 clients=16 tcp=1000 udp=500 parallel=8 pause_every=0
parts="kill lifecycle load"
while [[ $# -gt 0 ]]; do
  case $1 in
    --kill) kill_cycles=$2 ;;
    --lifecycle) lifecycle_cycles=$2 ;;
    --every) every=$2 ;;
    --clients) clients=$2 ;;
    --tcp) tcp=$2 ;;
    --udp) udp=$2 ;;
    --parallel) parallel=$2 ;;
    --pause-every) pause_every=$2 ;;
    --parts) parts=$2 ;;
    *) echo "usage: $0 [--kill N] [--lifecycle N] [--every N] [--clients N] [--tcp N] [--udp N] [--parallel N] [--pause-every MS] [--parts LIST]" >&2
       exit 2 ;;
  esac
  shift 2
done
for n in "$kill_cycles" "$lifecycle_cycles" "$every" "$clients" "$tcp" "$udp" "$parallel" "$pause_every"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "soak: counts are whole numbers" >&2; exit 2; }
done

if [[ ! -f $build/build.ninja ]]; then
  "$top/scripts/setup.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target soak >/dev/null
mkdir -p "$build/report"
report=$build/report/soak.txt
: >"$report"
soak=$build/tests/soak/soak

if "$top/scripts/queue_probe.sh" >/dev/null 2>&1; then
  where="this machine's kernel ($(uname -r))"
  runner=()
elif [[ -x $lane/vm-run ]]; then
  where="the real-kernel lane"
  "$lane/setup" >/dev/null
  # The checkout too: what runs there may read inputs from the source tree.
  runner=("$lane/vm-run" --share "$top" --share "$build")
  if chrt -r 1 true 2>/dev/null; then runner=(chrt -r 1 "${runner[@]}"); fi
else
  echo "!!!!! soak: this kernel lacks the nftables queue expression and no lane was found at $lane/vm-run !!!!!" >&2
  exit 1
fi

status=0
run_part() {
  local timeout=$1; shift
  local start=$SECONDS
  echo "== soak $* on $where ($(date -u +%FT%TZ))" | tee -a "$report"
  local command=("$soak" "$@")
  if [[ ${#runner[@]} -gt 0 ]]; then
    command=("${runner[@]}" --timeout "$timeout" -- env SOAK_SEED="${SOAK_SEED:-}" "${command[@]}")
  fi
  if "${command[@]}" 2>&1 | tee -a "$report"; then
    echo "== $1 passed in $((SECONDS - start)) s" | tee -a "$report"
  else
    echo "== $1 FAILED after $((SECONDS - start)) s" | tee -a "$report"
    status=1
  fi
}

for part in $parts; do
  case $part in
    kill) run_part $((600 + 60 * kill_cycles)) kill "$kill_cycles" ;;
    lifecycle) run_part $((600 + 20 * lifecycle_cycles)) lifecycle "$lifecycle_cycles" "$every" ;;
    load) run_part 3600 load "$clients" "$tcp" "$udp" "$parallel" "$pause_every" ;;
    *) echo "soak: unknown part $part" >&2; exit 2 ;;
  esac
done
exit $status
