#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs each for a
# bounded time, all at once. Fails when any target finds a crash, a sanitizer report, a
# hang or a broken property; the input that did it is kept in build-fuzz/fuzz-runs.
#
#   scripts/fuzz.sh [SECONDS] [--no-setup]
#
# SECONDS (default 60) is the time of each target; FUZZ_TARGETS picks some of them. The repo's seed corpus (fuzz/corpus)
# is copied, so new inputs the fuzzer keeps never land in the work tree.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    ''|*[!0-9]*) echo "usage: $0 [SECONDS] [--no-setup]" >&2; exit 2 ;;
    *) seconds="$arg" ;;
  esac
done

[ $setup -eq 1 ] && scripts/setup-deps.sh --fuzz

read -r -a targets <<<"${FUZZ_TARGETS:-task_list task_object crack_url http_fields response_head control_file proxy metalink rpc_request}"
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRE_FUZZ=ON \
  -DTAVRE_BUILD_TESTS=OFF -DTAVRE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs"
runs="$(cd "$runs" && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TMPDIR="$runs"  # the download folders of the task-list and control-file targets

echo "Fuzzing ${targets[*]} for $seconds s each"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$runs/$t/corpus"
  cp fuzz/corpus/"$t"/* "$runs/$t/corpus/"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  # -timeout: one input taking this long is a hang; the task-list target waits 10 s itself.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$runs/$t/" "${dict[@]}" "$runs/$t/corpus" \
    >"$runs/$t/log.txt" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    execs="$(grep -m1 'stat::number_of_executed_units' "$runs/$t/log.txt" | awk '{print $2}')"
    echo "fuzz_$t: no finding (${execs:-?} runs)"
  else
    failed=1
    echo "fuzz_$t: FINDING (log: $runs/$t/log.txt)"
    ls "$runs/$t" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|  input: $runs/$t/|" || true
    grep -E 'ERROR|SUMMARY|runtime error|sent no result|changes when|does not parse|loads as' \
      "$runs/$t/log.txt" | head -5 | sed 's/^/  /'
  fi
done
if [ $failed -ne 0 ]; then
  echo "fuzz: a target found something; rerun one input with $build/fuzz/fuzz_TARGET INPUT" >&2
  exit 1
fi
echo "fuzz: no finding"
