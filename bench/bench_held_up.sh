#!/usr/bin/env bash
# The hold-up rows beside aria2c: each case serves a 6 MiB file on loopback with one
# fault (bench_fault_server), then tavre-get -x 4 and aria2c -x4 -s4 fetch it; the wall
# time to the end (success or failure) and whether the bytes are right are recorded.
#   bench/bench_held_up.sh [--runs N]      (BUILD_DIR defaults to ./build)
# Prints the median table and the ratio tavre-get / aria2c per case.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
runs=3
[ "${1:-}" = "--runs" ] && runs="$2"
build="${BUILD_DIR:-$bench_root/build}"
tavre_get="$build/tools/tavre-get/tavre-get"
server_bin="$build/bench/bench_fault_server"
[ -x "$server_bin" ] || cmake --build "$build" --target bench_fault_server tavre-get -j4 >/dev/null
command -v aria2c >/dev/null || bash "$bench_root/scripts/setup-deps.sh" --bench
work="$(mktemp -d "${TMPDIR:-/tmp}/tavre-held-XXXXXX")"
trap 'rm -rf "$work"' EXIT
expected="$work/expected.bin"
cases="hung-first-request part-stalls part-trickles ranges-ignored garbage-status redirect-loop 404-after-probe"

one_run() {  # case tool -> "ms ok"
  local c="$1" tool="$2"
  local out="$work/out-$tool" port pid start end ok
  rm -rf "$out" "$work/port"; mkdir -p "$out"
  "$server_bin" "$c" "$work/port" & pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port="$(cat "$work/port")"
  local url="http://127.0.0.1:$port/f.bin"
  start=$(date +%s%N)
  if [ "$tool" = tavre ]; then
    timeout 120 "$tavre_get" -q -x 4 -d "$out" "$url" >/dev/null 2>&1 || true
  else
    timeout 120 aria2c -q -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true \
      --auto-file-renaming=false -d "$out" -o f.bin "$url" >/dev/null 2>&1 || true
  fi
  end=$(date +%s%N)
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  ok=no
  cmp -s "$out/f.bin" "$expected" && ok=yes
  echo "$(( (end - start) / 1000000 )) $ok"
}

# The right bytes, from a run without a fault.
"$server_bin" none "$work/port" & spid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
curl -s -o "$expected" "http://127.0.0.1:$(cat "$work/port")/f.bin"
kill "$spid"; wait "$spid" 2>/dev/null || true

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "6 MiB on loopback, 4 connections, median of $runs runs; 'file' says whether the bytes were right"
printf '%-20s %12s %6s %12s %6s %8s\n' case tavre-get-ms file aria2c-ms file ratio
for c in $cases; do
  : >"$work/t" ; : >"$work/a"; tok=""; aok=""
  for _ in $(seq "$runs"); do
    read -r ms ok < <(one_run "$c" tavre); echo "$ms" >>"$work/t"; tok="$ok"
    read -r ms ok < <(one_run "$c" aria2c); echo "$ms" >>"$work/a"; aok="$ok"
  done
  t=$(median <"$work/t"); a=$(median <"$work/a")
  printf '%-20s %12s %6s %12s %6s %8s\n' "$c" "$t" "$tok" "$a" "$aok" "$(awk -v t="$t" -v a="$a" 'BEGIN{printf "%.2f", t/(a>0?a:1)}')"
done
