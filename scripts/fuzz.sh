#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), or for exactly N executions with --runs N (a campaign: no time limit).
# Usage: scripts/fuzz.sh [--runs N] [SECONDS] [TARGET...]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
limit=()
if [ "${1:-}" = --runs ]; then
  limit=(-runs="$2")
  shift 2
else
  seconds=${1:-60}
  shift || true
  limit=(-max_total_time="$seconds")
fi
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELNOR_BUILD_FUZZ=ON -DVELNOR_BUILD_TESTS=OFF -DVELNOR_BUILD_BENCH=OFF -DVELNOR_BUILD_CLIENT=OFF >/dev/null
cmake --build "$build"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$top"/fuzz/*_fuzz.cpp; do [ -e "$f" ] && targets+=("$(basename "$f" .cpp)"); done
fi
status=0
for t in "${targets[@]}"; do
  corpus="$top/fuzz/corpus-$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/fuzz/seeds/$t" ] && seeds=("$top/fuzz/seeds/$t")
  echo "== $t: ${limit[*]}"
  # A finding ends the target with a non-zero status, the crashing input
  # kept next to its log; the campaign goes on with the other targets.
  start=$SECONDS
  "$build/fuzz/$t" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$build/$t-" "$corpus" "${seeds[@]}" \
    >"$build/$t.log" 2>&1 || { echo "$t: FINDING, see $build/$t.log"; status=1; }
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb|==.*ERROR|SUMMARY)' "$build/$t.log" || true
  echo "$t: $((SECONDS - start)) s"
done
exit $status
