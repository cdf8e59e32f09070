#!/usr/bin/env bash
# Fuzzes every target of fuzz/ for a while, each from its corpus:
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Builds build/fuzz with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole library). New inputs go to
# build/fuzz/corpus/<name>/ (the committed corpus fuzz/corpus/<name>/ is only
# read); a crash leaves its input in build/fuzz/artifacts/<name>/ and fails the run.
# Targets run niced, FUZZ_JOBS at a time (default 6), each under libFuzzer's
# memory limit (FUZZ_RSS_MB, default 2048); an input that runs longer than
# FUZZ_TIMEOUT seconds (default 30) is a hang and fails the target. At the end one table gives per
# target the inputs run, the edges covered, the peak memory and the outcome;
# FUZZ_REPORT_ONLY=1 prints that table again from the logs of the last run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-6}
rss=${FUZZ_RSS_MB:-2048}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do
    b=$(basename "$f" _fuzz.cc)
    targets+=("$b")
  done
fi

dir=build/fuzz
if [ -z "${FUZZ_REPORT_ONLY:-}" ]; then
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DVELK_FUZZ=ON -DVELK_WERROR=ON -DVELK_BUILD_BENCH=OFF >/dev/null
nice cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-8}" --target "${targets[@]/#/fuzz_}"

# A small quarantine keeps each target's memory low: with the default 256 MiB
# one target can crawl at a few inputs a second once the machine swaps.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 work=$dir/corpus/$1 art=$dir/artifacts/$1 log=$dir/fuzz_$1.log
  mkdir -p "$work" "$art"
  local seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  if nice "$dir/fuzz/fuzz_$t" -max_total_time="$secs" -rss_limit_mb="$rss" \
      -timeout="${FUZZ_TIMEOUT:-30}" -print_final_stats=1 \
      -artifact_prefix="$art/" "$work" "${seeds[@]}" >"$log" 2>&1; then
    echo ok >"$log.result"
  else
    echo FAILED >"$log.result"
  fi
}

running=0
for t in "${targets[@]}"; do
  echo "=== $t (${secs}s)"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
fi

# stat:: lines come from -print_final_stats; the edges from the last status line.
failed=0
printf '%-16s %12s %8s %10s  %s\n' target runs edges peak_MB result
for t in "${targets[@]}"; do
  log=$dir/fuzz_$t.log
  runs=$(grep -oE 'stat::number_of_executed_units: +[0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  peak=$(grep -oE 'stat::peak_rss_mb: +[0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  edges=$(grep -oE ' cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  result=$(cat "$log.result" 2>/dev/null || echo missing)
  printf '%-16s %12s %8s %10s  %s\n' "$t" "${runs:--}" "${edges:--}" "${peak:--}" "$result"
  if [ "$result" != ok ]; then
    failed=1
    grep -E "==[0-9]+==ERROR|SUMMARY|runtime error|deadly signal|Test unit written" "$log" |
      head -5 | sed 's/^/    /' || true
  fi
done
exit $failed
