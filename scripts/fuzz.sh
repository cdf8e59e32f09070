#!/usr/bin/env bash
# Fuzzes every target of fuzz/ for a while, each from its corpus:
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Builds build/fuzz with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole library). New inputs go to
# build/fuzz/corpus/<name>/ (the committed corpus fuzz/corpus/<name>/ is only
# read); a crash leaves its input in build/fuzz/artifacts/<name>/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${1:-60}
shift || true

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do
    b=$(basename "$f" _fuzz.cc)
    targets+=("$b")
  done
fi

dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DVELK_FUZZ=ON -DVELK_WERROR=ON -DVELK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=0
for t in "${targets[@]}"; do
  work=$dir/corpus/$t
  art=$dir/artifacts/$t
  mkdir -p "$work" "$art"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  log=$dir/fuzz_$t.log
  echo "=== $t (${secs}s)"
  if "$dir/fuzz/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 \
      -artifact_prefix="$art/" "$work" "${seeds[@]}" >"$log" 2>&1; then
    grep -E "^#[0-9]+.*DONE" "$log" | tail -1 || tail -1 "$log"
  else
    echo "$t FAILED (see $log)"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5 || true
    failed=1
  fi
done
exit $failed
