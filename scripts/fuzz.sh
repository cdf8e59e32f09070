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
# FUZZ_COVERAGE=1 fuzzes in build/cov instead, whose code also carries clang's
# source coverage: the table then adds, per target, the share of the lines of
# the files it aims at (aims_of below) that its run reached, from
# build/cov/prof/<name>.profdata (llvm-profdata and llvm-cov, LLVM_SUFFIX
# picks a versioned pair such as -14).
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

# The sources each target is written to reach.
aims_of() {
  case $1 in
    auth_reply) echo src/rpc/session_keys.cc ;;
    cldb_reply) echo src/client/cid_cache.cc src/client/cldb_client.cc src/client/volume_lookup.cc ;;
    cluster_conf) echo src/common/cluster_conf_parser.cc src/security/cluster_options.cc ;;
    import_status) echo src/table/bulk_loader.cc src/table/bulk_load_spill.cc ;;
    key_file) echo src/security/ticket_files.cc ;;
    lz4_block | zlib_block) echo src/common/compressor.cc ;;
    lzf_decompress) echo src/common/compressor.cc src/common/lzf.cc ;;
    meta_reply)
      echo src/client/path_resolve.cc src/client/namespace.cc src/client/volume_ops.cc \
        src/client/attr_ops.cc src/client/chunk_ops.cc src/client/kv_ops.cc
      ;;
    put_status) echo src/table/put_flush.cc src/table/put_path.cc ;;
    read_reply) echo src/client/read_path.cc src/client/read_reply.cc ;;
    receive_path) echo src/rpc/receive.cc src/rpc/frame.cc src/rpc/reply.cc ;;
    row_col) echo src/table/row_col_decoder.cc src/table/row_col_parser.cc ;;
    server_key) echo src/security/server_key_fetch.cc ;;
    session_keys) echo src/rpc/session_keys.cc src/rpc/frame_auth.cc ;;
    spill_entry) echo src/table/spill/*.cc ;;
    table_reply | table_rows) echo src/table/db_rpc.cc src/table/scanner.cc ;;
    table_calls)
      echo src/table/db_rpc.cc src/table/table_admin.cc src/table/tablet_lookup_reply.cc \
        src/table/table_open.cc src/table/bulk_load_table.cc src/table/schema_cache.cc \
        src/table/table_state.cc
      ;;
    ticket_file) echo src/security/ticket_files.cc src/security/tickets.cc ;;
    trace_dump) echo src/common/trace.cc ;;
    write_reply)
      echo src/client/write_ops.cc src/client/write_buffer.cc src/client/write_queue.cc \
        src/client/chunk_ops.cc
      ;;
  esac
}

dir=build/fuzz
cov_flags=()
if [ -n "${FUZZ_COVERAGE:-}" ]; then
  dir=build/cov
  cov_flags=("-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping"
    "-DCMAKE_C_FLAGS=-fprofile-instr-generate -fcoverage-mapping"
    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate")
fi
if [ -z "${FUZZ_REPORT_ONLY:-}" ]; then
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DVELK_FUZZ=ON -DVELK_WERROR=ON -DVELK_BUILD_BENCH=OFF \
  "${cov_flags[@]}" >/dev/null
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
  if [ -n "${FUZZ_COVERAGE:-}" ]; then
    mkdir -p "$dir/prof"
    rm -f "$dir/prof/$t".*.profraw
    export LLVM_PROFILE_FILE="$dir/prof/$t.%p.profraw"
  fi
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

# The share of the aimed files' lines the run reached, from its profiles.
lines_of() {
  local t=$1 sfx=${LLVM_SUFFIX:-}
  [ -n "${FUZZ_COVERAGE:-}" ] || return 0
  local raws=("$dir/prof/$t".*.profraw)
  [ -e "${raws[0]}" ] || return 0
  "llvm-profdata$sfx" merge -sparse "${raws[@]}" -o "$dir/prof/$t.profdata" 2>/dev/null || return 0
  # The report names files by what is left of their paths once the prefix
  # all of them share is cut: an aimed file is the row whose name ends in its
  # path. The aimed rows' lines and missed lines are summed.
  "llvm-cov$sfx" report "$dir/fuzz/fuzz_$t" -instr-profile="$dir/prof/$t.profdata" 2>/dev/null |
    awk -v aims="$(aims_of "$t")" '
      BEGIN { n = split(aims, a, " ") }
      { for (i = 1; i <= n; i++) {
          f = "/" $1; k = length(a[i]) + 1
          if (length(f) >= k && substr(f, length(f) - k + 1) == "/" a[i]) {
            lines += $8; missed += $9
          }
        } }
      END { if (lines > 0) printf "%.1f%%\n", 100 * (lines - missed) / lines }'
}

# stat:: lines come from -print_final_stats; the edges from the last status line.
failed=0
printf '%-16s %12s %8s %10s %8s  %s\n' target runs edges peak_MB lines result
for t in "${targets[@]}"; do
  log=$dir/fuzz_$t.log
  runs=$(grep -oE 'stat::number_of_executed_units: +[0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  peak=$(grep -oE 'stat::peak_rss_mb: +[0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  edges=$(grep -oE ' cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  result=$(cat "$log.result" 2>/dev/null || echo missing)
  lines=$(lines_of "$t" || true)
  printf '%-16s %12s %8s %10s %8s  %s\n' "$t" "${runs:--}" "${edges:--}" "${peak:--}" \
    "${lines:--}" "$result"
  if [ "$result" != ok ]; then
    failed=1
    grep -E "==[0-9]+==ERROR|SUMMARY|runtime error|deadly signal|Test unit written" "$log" |
      head -5 | sed 's/^/    /' || true
  fi
done
exit $failed
