#!/usr/bin/env bash
# Ten URLs where the first is unreachable (its port refuses every connection): do the other
# nine finish as fast as without it? Runs bench_adds (one engine, each task started as soon
# as it is ready) against a loopback nginx serving nine files, three ways, alternated:
#   nine       the nine URLs alone, adds side by side (OPT_PARALLEL_ADDS 8)
#   ten        the unreachable URL first, then the nine, adds side by side
#   ten-serial the same ten with one add at a time (the engine's default), once: the
#              nine wait for the first one's seven attempts
#
#   bench/bench_parallel_adds.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to ./build; RUNS (default 5) runs of nine and ten. SIZE_MB=... per file
# (default 16).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
size_mb="${SIZE_MB:-16}"

# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_init

if [ ! -x "$build/bench/bench_adds" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 --target bench_adds >/dev/null
fi
driver="$build/bench/bench_adds"

mkdir -p "$work/www" "$work/out"
for i in $(seq 1 9); do head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/f$i.bin"; done
cat "$work"/www/*.bin >/dev/null
bench_start_nginx "$work/www"
bench_wait_url "$nginx_base/f1.bin"

nine=()
for i in $(seq 1 9); do nine+=("$nginx_base/f$i.bin"); done

run() {  # name parallel urls...
  local name="$1" parallel="$2"
  shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  local s
  s="$("$driver" "$parallel" "$work/out" "$@")"
  for i in $(seq 1 9); do cmp -s "$work/out/f$i.bin" "$work/www/f$i.bin" || { echo "$name: f$i.bin differs" >&2; exit 1; }; done
  echo "$name $s"
}

results="$work/results.txt"
: >"$results"
for _ in $(seq "$runs"); do
  run nine 8 "${nine[@]}" >>"$results"
  run ten 8 - "${nine[@]}" >>"$results"
done
run ten-serial 0 - "${nine[@]}" >>"$results"

echo "nine files of $size_mb MiB, 10 parts each, runs: $runs, $(nproc) CPUs, $(uname -sr)"
printf '%-11s %12s\n' case median_s
for c in nine ten ten-serial; do
  grep "^$c " "$results" | sort -k2,2n | awk '{ v[NR] = $2 } END { printf "%-11s %12.3f\n", $1, v[int((NR + 1) / 2)] }' c="$c"
done
echo "all runs (seconds until the nine are complete):"
sed 's/^/  /' "$results"
