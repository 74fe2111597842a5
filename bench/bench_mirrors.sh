#!/usr/bin/env bash
# One file from several loopback mirrors, each a bench/paced_server.py that paces every
# connection to RATE MiB/s, through the engine (bench_mirrors: OPT_ADD_TASK_SOURCES,
# OPT_MIRROR_PARTS). Prints the median wall time of each case against its bound
# (size / (connections x rate)) and the bytes each server sent (its /__sent count):
#   two mirrors, PARTS connections, at most PARTS/2 per mirror;
#   three mirrors, PARTS connections, at most PARTS/3 per mirror, all alive;
#   the same with the third mirror killed half-way through the bound.
#
#   bench/bench_mirrors.sh [BUILD_DIR] [RUNS]
#
# SIZE_MB (default 256), RATE (MiB/s per connection, default 10), PARTS2 (default 8),
# PARTS3 (default 9). Run it inside a private network namespace (loopback only).
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
size_mb="${SIZE_MB:-256}"
rate="${RATE:-10}"
parts2="${PARTS2:-8}"
parts3="${PARTS3:-9}"

bench_init
driver="$build/bench/bench_mirrors"
if [ ! -x "$driver" ]; then
  cmake -S "$bench_root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target bench_mirrors >/dev/null
fi
mkdir -p "$work/www"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
size_bytes="$(stat -c %s "$work/www/file.bin")"
want="$(md5sum <"$work/www/file.bin" | cut -d' ' -f1)"
rate_bytes=$((rate * 1024 * 1024))

ports=()
pids=()
start_mirror() {  # start_mirror INDEX: (re)starts mirror INDEX on its port
  local i="$1"
  [ -n "${ports[$i]:-}" ] || ports[$i]="$(bench_free_port)"
  python3 "$bench_root/bench/paced_server.py" --root "$work/www" --rate "$rate_bytes" --port "${ports[$i]}" \
    >/dev/null 2>&1 &
  pids[$i]=$!
  bench_pids+=("$!")
  bench_wait_url "http://127.0.0.1:${ports[$i]}/file.bin"
}
for i in 0 1 2; do start_mirror "$i"; done
url() { echo "http://127.0.0.1:${ports[$1]}/file.bin"; }
sent() { curl -s "http://127.0.0.1:${ports[$1]}/__sent" 2>/dev/null || echo 0; }

# run_case NAME PARTS CAP KILL_AT_S MIRRORS...: RUNS runs; KILL_AT_S > 0 kills the last
# mirror that long after the start (and starts it again for the next run).
run_case() {
  local name="$1" parts="$2" cap="$3" kill_at="$4"
  shift 4
  local mirrors=("$@") walls=() spread="" i m t line
  for i in $(seq "$runs"); do
    for m in "${mirrors[@]}"; do sent "$m" >/dev/null; done
    rm -rf "$work/out"
    mkdir -p "$work/out"
    local args=()
    for m in "${mirrors[@]}"; do args+=("$(url "$m")"); done
    "$driver" "$work/out" "$parts" "$cap" "${args[@]}" >"$work/run.out" 2>"$work/run.err" &
    local run_pid=$!
    if [ "$kill_at" != 0 ]; then
      local victim="${mirrors[-1]}"
      sleep "$kill_at"
      kill "${pids[$victim]}" 2>/dev/null || true
      wait "${pids[$victim]}" 2>/dev/null || true
    fi
    if ! wait "$run_pid"; then
      echo "$name failed" >&2
      cat "$work/run.out" "$work/run.err" >&2
      exit 1
    fi
    [ "$(md5sum <"$work/out/file.bin" | cut -d' ' -f1)" = "$want" ] || { echo "$name: wrong bytes" >&2; exit 1; }
    t="$(sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' "$work/run.out")"
    walls+=("$t")
    line=""
    for m in "${mirrors[@]}"; do line+="$(awk -v b="$(sent "$m")" 'BEGIN { printf "%.0f", b / 1048576 }') "; done
    spread="$line"
    if [ "$kill_at" != 0 ]; then start_mirror "${mirrors[-1]}"; fi
  done
  local median bound
  median="$(printf '%s\n' "${walls[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
  bound="$(awk -v s="$size_bytes" -v n="$parts" -v r="$rate_bytes" 'BEGIN { printf "%.3f", s / (n * r) }')"
  awk -v n="$name" -v m="$median" -v b="$bound" -v s="$spread" -v w="${walls[*]}" \
    'BEGIN { printf "| %s | %s | %.3f | %.3f | %.3f | %s |\n", n, w, m, b, m / b, s }'
}

echo "size: $size_bytes bytes, $rate MiB/s per connection, runs: $runs, $(machine_line)"
echo
echo "| case | wall s (runs) | median s | bound s | median / bound | MiB sent per mirror (last run) |"
echo "|---|---|---|---|---|---|"
bound3="$(awk -v s="$size_bytes" -v n="$parts3" -v r="$rate_bytes" 'BEGIN { printf "%.3f", s / (n * r) }')"
run_case "2 mirrors, $parts2 parts, cap $((parts2 / 2))" "$parts2" "$((parts2 / 2))" 0 0 1
run_case "3 mirrors, $parts3 parts, cap $((parts3 / 3))" "$parts3" "$((parts3 / 3))" 0 0 1 2
run_case "3 mirrors, the third killed at $(awk -v b="$bound3" 'BEGIN { printf "%.1f", b / 2 }') s" "$parts3" \
  "$((parts3 / 3))" "$(awk -v b="$bound3" 'BEGIN { printf "%.2f", b / 2 }')" 0 1 2
