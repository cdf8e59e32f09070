#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test
# in a plain build and in an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Warnings are errors in every tree built here.
#   scripts/test.sh          every build below
#   scripts/test.sh plain    the plain build only
#   scripts/test.sh asan     the sanitizer build only
#   scripts/test.sh tsan     the ThreadSanitizer build of the concurrency-heavy suites only
#   scripts/test.sh rel      the Release build with the benchmarks (the Java one too), each
#                            run once briefly
#   scripts/test.sh tsa      a clang build that checks the thread-safety annotations (build only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

jobs=$(nproc)
which=${1:-all}

# The full run builds five trees; each is deleted once it has passed so that
# the disk holds one tree at a time (VELK_KEEP_TREES=1 keeps them). A tree that
# fails stays for inspection.
prune() {
  if [ "$which" = all ] && [ "${VELK_KEEP_TREES:-0}" != 1 ]; then
    rm -rf "build/$1"
  fi
}

# One line naming the suites of the tree in DIR that failed and then passed on
# their rerun, so that a flaky suite is seen rather than absorbed.
report_reruns() {
  local log=$1/Testing/Temporary/LastTest.log names=""
  if [ -f "$log" ]; then
    names=$(awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Test Failed/{failed[name]=1}
                 /^Test Passed/{if (name in failed) print name}' "$log" | sort -u | paste -sd ' ' -)
  fi
  echo "=== $2: passed only on the rerun: ${names:-none}"
}

# run_tree NAME CTEST_ARGS CMAKE_ARGS...
run_tree() {
  local name=$1; shift
  local select=$1; shift
  local dir=build/$name
  echo "=== $name build ==="
  cmake -S . -B "$dir" -G Ninja -DVELK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  [ "$select" = none ] && return 0
  # A suite that fails is run once more before the tree counts as failed: the
  # integration suites start real clusters on a machine that may be loaded,
  # and the second run's output shows whether a failure repeats.
  local rc=0
  # shellcheck disable=SC2086
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 $select) ||
    rc=$?
  report_reruns "$dir" "$name"
  return "$rc"
}

if [ "$which" = all ] || [ "$which" = plain ]; then
  run_tree plain "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  echo "=== demo ==="
  bash scripts/demo.sh
  prune plain
fi
if [ "$which" = all ] || [ "$which" = asan ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tree asan "" -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address,undefined -DVELK_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS=-O1
  prune asan
fi
if [ "$which" = all ] || [ "$which" = tsan ]; then
  # The concurrency-heavy suites: the dispatch queues and their workers, the RPC
  # endpoint and blocking calls, the security stores, the file client, the
  # table put path and the bulk loader.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_tree tsan "-R ^(runtime\.|common\.compress_workers|rpc\.|security\.|client\.|table\.put_|table\.bulk_load)" -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=thread \
      -DVELK_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1
  prune tsan
fi
if [ "$which" = all ] || [ "$which" = tsa ]; then
  # clang's -Wthread-safety over every target: a lock missing where the
  # annotations ask for one fails the build.
  run_tree tsa none -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_FLAGS=-Wthread-safety -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
    -DVELK_BUILD_BENCH=OFF
  prune tsa
fi
if [ "$which" = all ] || [ "$which" = rel ]; then
  # Release: everything must compile at -O3; each benchmark runs once, briefly, so
  # that a benchmark that crashes fails here (the numbers mean nothing).
  run_tree rel none -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON
  for b in build/rel/bench/*_bench; do
    echo "--- $(basename "$b")"
    if ! "$b" --benchmark_min_time=0.001 --benchmark_repetitions=1 >build/rel/bench.log 2>&1; then
      cat build/rel/bench.log
      echo "$(basename "$b") failed" >&2
      exit 1
    fi
  done
  # The Java benchmark of the row natives is a ctest test of the tree: once, with few rows.
  echo "--- bench.java"
  (cd build/rel && VELK_JAVA_BENCH_ROWS=2000 ctest -L bench --output-on-failure --timeout 600)
  prune rel
fi
