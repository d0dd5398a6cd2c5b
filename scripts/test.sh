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
# The helper once more with clang, whose thread-safety analysis checks the
# lock annotations (apptraffic/base/thread_annotations.h); a finding fails
# the build.
clang_build=${CLANG_BUILD_DIR:-$top/build-clang}
CC=clang CXX=clang++ cmake -S "$top" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_WERROR=ON \
  -DVELNOR_THREAD_SAFETY=ON -DVELNOR_BUILD_TESTS=OFF -DVELNOR_BUILD_BENCH=OFF -DVELNOR_BUILD_CLIENT=OFF
cmake --build "$clang_build" -j "$jobs" --target VelnorAppTraffic || status=1

ctest --test-dir "$build" -LE capture -j "$jobs" --output-on-failure --timeout 300 || status=1

if [ -n "$(ctest --test-dir "$build" -L capture -N | grep -E '^ *Test +#')" ]; then
  vm_run="$("$top/scripts/vm_lane.sh")/vm-run"
  if "$top/scripts/queue_probe.sh"; then
    ctest --test-dir "$build" -L capture --output-on-failure --timeout 600 || status=1
  elif [ -x "$vm_run" ]; then
    echo "test: this kernel lacks the nftables queue expression; running capture tests in the stock-kernel VM"
    # The guest sees the host's / read-only but not its /tmp, /run or /var/tmp:
    # share the source tree (tests read inputs from it) and the build tree.
    "$vm_run" --share "$top" --share "$build" --timeout 2400 -- \
      ctest --test-dir "$build" -L capture --output-on-failure --timeout 1200 || status=1
  else
    echo "!!!!! SKIPPED: capture tests need a kernel with the nftables queue expression" \
         "(nft_queue) and no VM lane was found at $vm_run !!!!!" >&2
  fi
fi

# The Debian package, installed into and removed from a fresh Debian 12
# root (skipped loudly when debootstrap cannot reach the registry; skip with
# VELNOR_SKIP_PACKAGE_TEST=1).
if [ -z "${VELNOR_SKIP_PACKAGE_TEST:-}" ]; then
  package_status=0
  "$top/scripts/package_test.sh" "$build" || package_status=$?
  if [ "$package_status" = 77 ]; then
    echo "!!!!! SKIPPED: the package install test (see above) !!!!!" >&2
  elif [ "$package_status" != 0 ]; then
    status=1
  fi
fi

# The same first steps from a fresh clone under /tmp (skip with
# VELNOR_SKIP_FRESH_CLONE=1).
if [ -z "${VELNOR_SKIP_FRESH_CLONE:-}" ]; then
  "$top/scripts/fresh_clone_check.sh" || status=1
fi
exit $status
