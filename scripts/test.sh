#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
# Capture tests need the nftables queue expression: they run on this kernel
# when it has it, otherwise inside the stock-kernel VM when the machine
# provides one, otherwise they are skipped with a loud message.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=${JOBS:-$(nproc)}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_WERROR=ON
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" -LE capture -j "$jobs" --output-on-failure --timeout 300 || status=1

if [ -n "$(ctest --test-dir "$build" -L capture -N | grep -E '^ *Test +#')" ]; then
  vm_run="$("$top/scripts/vm_lane.sh")/vm-run"
  if "$top/scripts/queue_probe.sh"; then
    ctest --test-dir "$build" -L capture --output-on-failure --timeout 600 || status=1
  elif [ -x "$vm_run" ]; then
    echo "test: this kernel lacks the nftables queue expression; running capture tests in the stock-kernel VM"
    "$vm_run" --share "$build" --timeout 2400 -- \
      ctest --test-dir "$build" -L capture --output-on-failure --timeout 1200 || status=1
  else
    echo "!!!!! SKIPPED: capture tests need a kernel with the nftables queue expression" \
         "(nft_queue) and no VM lane was found at $vm_run !!!!!" >&2
  fi
fi
exit $status
