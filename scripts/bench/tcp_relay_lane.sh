#!/usr/bin/env bash
# Builds and runs the TCP relay's side-by-side benchmark (bench/tcp_relay_lane.cpp):
# a desktop program's bulk upload and download and its connection set-up,
# captured through the helper and v2ray, against SOCKS5 to v2ray directly and
# against redsocks in front of the same v2ray. Runs on this kernel when it has
# the nftables queue expression, otherwise in the real-kernel lane
# (../shared/tools/vm). Run as root. Prints the table; also kept in
# build/report/tcp_relay_lane.txt.
# With --host it runs on this kernel whatever it has: the helper's queue
# client, packet step and relays fed by an iptables NFQUEUE rule instead of
# the capture table (no lease; see bench/tcp_relay_lane.cpp).
# Usage: scripts/bench/tcp_relay_lane.sh [--host] [--setup-only] [--user-processes N[,N...]]
#                                        [MIB_PER_LEG] [ROUNDS] [CONNECTIONS_PER_LEG]
# --setup-only: the connection set-up alone, captured against the core
# directly, one and four connections at a time, once per count of other
# processes of the desktop user running meanwhile (--user-processes, default
# 0), with failed connections and uncaptured SYNs counted. For example:
#   scripts/bench/tcp_relay_lane.sh --setup-only --user-processes 0,300,2000 0 2 30
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
lane=$("$top/scripts/vm_lane.sh")

if [[ ! -f $build/build.ninja ]]; then
  "$top/scripts/setup.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tcp_relay_lane tcp_lane_peer >/dev/null
mkdir -p "$build/report"
# A set-up-only run keeps its own report: the full run's is read by the
# benchmark report.
suffix=
for arg in "$@"; do [[ $arg == --setup-only ]] && suffix=_setup_only; done

if [[ ${1:-} == --host ]]; then
  shift
  echo "tcp_relay_lane: on this machine's kernel ($(uname -r)), queued by iptables" >&2
  "$build/bench/tcp_relay_lane" --host-queue "$@" | tee "$build/report/tcp_relay_lane_host$suffix.txt"
# The queue expression loads here only when this kernel has it.
elif unshare -n nft -f - >/dev/null 2>&1 <<'NFT'
table inet queue_probe { chain c { type filter hook output priority 0; meta l4proto tcp queue num 1 bypass; } }
NFT
then
  echo "tcp_relay_lane: on this machine's kernel ($(uname -r))" >&2
  "$build/bench/tcp_relay_lane" "$@" | tee "$build/report/tcp_relay_lane$suffix.txt"
elif [[ -x $lane/vm-run ]]; then
  echo "tcp_relay_lane: this kernel lacks the nftables queue expression; running in the real-kernel lane" >&2
  "$lane/setup" >/dev/null
  # VELNOR_LANE_CHRT=1: the VM at a real-time priority, so that a loaded host
  # does not stretch the guest's nft runs past the helper's 1 s lease.
  chrt=()
  if [[ ${VELNOR_LANE_CHRT:-} == 1 ]]; then
    chrt=(chrt -r 1)
    # At a real-time priority the guest's boot-time check of its timer can
    # fail under emulation (kernel panic "IO-APIC + timer doesn't work").
    export VM_RUN_KARGS="${VM_RUN_KARGS:+$VM_RUN_KARGS }no_timer_check"
  fi
  "${chrt[@]}" "$lane/vm-run" --share "$build" --timeout "${LANE_TIMEOUT:-1500}" -- "$build/bench/tcp_relay_lane" "$@" |
    tee "$build/report/tcp_relay_lane$suffix.txt"
else
  echo "tcp_relay_lane: SKIPPED: no nftables queue expression here and no real-kernel lane" >&2
  exit 77
fi
