#!/usr/bin/env bash
# Builds and runs the queueing-cost measurement: bulk TCP of a bypassing
# flow through the netfilter queue and the packet step, against the same
# flow unqueued, over a veth pair in private namespaces. Run as root.
# Usage: scripts/bench/queue_throughput.sh [SECONDS_PER_LEG] [ROUNDS]   (default 3 3)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target queue_throughput
# Bounded: each leg lasts its seconds plus at most 10 s of waiting.
exec timeout 600 "$build/bench/queue_throughput" "${1:-3}" "${2:-3}"
