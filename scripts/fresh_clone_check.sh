#!/usr/bin/env bash
# A new user's first steps, from a fresh clone under /tmp: clones the
# committed state of this checkout there, builds what one capture test needs
# and runs that test (which reads an input from the source tree) in the same
# lane scripts/test.sh uses; with VELNOR_FRESH_CLONE_DEMO=1 also the
# demonstration.
# Called by scripts/test.sh; VELNOR_FRESH_CLONE_TEST picks another capture test.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
test_name=${VELNOR_FRESH_CLONE_TEST:-CaptureInstallTest.InstallsTheFullTableAnswersQueuedPacketsAndRemovesItAll}

# The clone has no lane beside it: it uses this checkout's.
VM_RUN_DIR=$("$top/scripts/vm_lane.sh")
export VM_RUN_DIR

work=$(mktemp -d /tmp/velnor-fresh-clone-XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
build=$src/build
git clone --quiet --no-hardlinks "$top" "$src"
echo "fresh-clone: $(git -C "$src" rev-parse --short HEAD) in $src"

launcher=()
if command -v ccache >/dev/null; then
  # Paths below the clone are hashed relative to it, so the compiler cache
  # of a checkout elsewhere serves this build too.
  export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target VelnorAppTraffic control_client capture_install_capture_test

status=0
# The demonstration boots the real-kernel lane with a core, the client and
# polkit and takes minutes; it runs here on request (VELNOR_FRESH_CLONE_DEMO=1).
if [ -n "${VELNOR_FRESH_CLONE_DEMO:-}" ]; then
  demo_out=$work/demo.out
  if BUILD_DIR=$build "$src/scripts/demo.sh" >"$demo_out" 2>&1; then
    echo "fresh-clone: demonstration passed"
  else
    cat "$demo_out" >&2
    echo "fresh-clone: demonstration FAILED" >&2
    status=1
  fi
fi

vm_run="$("$src/scripts/vm_lane.sh")/vm-run"
lane=(ctest --test-dir "$build" -L capture -R "^${test_name}\$" --output-on-failure --timeout 1200 --no-tests=error)
if "$src/scripts/queue_probe.sh"; then
  "${lane[@]}" || status=1
elif [ -x "$vm_run" ]; then
  "$vm_run" --share "$src" --share "$build" --timeout 1500 -- "${lane[@]}" || status=1
else
  echo "!!!!! SKIPPED: fresh-clone capture test: no queue expression and no VM lane at $vm_run !!!!!" >&2
fi
[ $status -eq 0 ] && echo "fresh-clone: passed"
exit $status
