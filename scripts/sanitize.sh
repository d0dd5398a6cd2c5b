#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan) and
# runs the whole host test suite there (everything but the capture lane, the
# client and its GUI tests included), and builds the helper's threaded
# namespace tests with ThreadSanitizer (build-tsan) and runs them. A
# sanitizer report fails the test that caused it; the full reports stay in
# the trees' test logs.
# Usage: scripts/sanitize.sh [thread|address]...   (default: both; run as root)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-2}
kinds=("$@")
((${#kinds[@]})) || kinds=(thread address)

# The namespace tests whose code runs on several threads: the engine and its
# capture tasks, the relays, the UDP relay, the protection watchers and the
# control server.
tests=(engine_ns_test relay_socks_ns_test relay_tcp_ns_test udp_relay_ns_test system_runtime_ns_test control_ns_test)

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-/work/.ccache}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# ctest names a test after its suite; these are the suites of the files above.
suites=$(cd "$top/tests" && grep -rhoE '^(TEST|TEST_F|TEST_P)\(\s*\w+' --include='*.cpp' \
  $(for t in "${tests[@]}"; do find . -name "$t.cpp"; done) | sed -E 's/.*\(\s*//' | sort -u | paste -sd'|')

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    thread) build="$top/build-tsan" ;;
    address) build="$top/build-asan" ;;
    *) echo "sanitize: unknown kind $kind (thread or address)" >&2; exit 2 ;;
  esac
  if [ "$kind" = address ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_SANITIZE="$kind" \
      -DVELNOR_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
    cmake --build "$build" -j "$jobs"
  else
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_SANITIZE="$kind" \
      -DVELNOR_BUILD_BENCH=OFF -DVELNOR_BUILD_CLIENT=OFF "${launcher[@]}" >/dev/null
    cmake --build "$build" -j "$jobs" --target "${tests[@]}"
  fi

  # ThreadSanitizer needs the fixed memory layout that address space
  # randomisation on current kernels breaks; children inherit it.
  run=()
  [ "$kind" = thread ] && run=(setarch "$(uname -m)" -R)
  export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 exitcode=66 suppressions=$top/scripts/tsan.supp ${TSAN_OPTIONS:-}"
  export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 ${ASAN_OPTIONS:-}"
  # GTK, fontconfig and D-Bus keep process-lifetime caches that the leak
  # checker reports at exit; leaks in the project's own code are still found.
  export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
  if [ "$kind" = address ]; then
    echo "== $kind sanitizer: the host test suite"
    ctest --test-dir "$build" -LE capture -j "$jobs" --output-on-failure --timeout 900 || status=1
  else
    echo "== $kind sanitizer: ${tests[*]}"
    "${run[@]}" ctest --test-dir "$build" -L privileged -LE capture -R "^($suites)\\." -j "$jobs" \
      --output-on-failure --timeout 600 || status=1
  fi
done
exit $status
