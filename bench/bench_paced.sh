#!/usr/bin/env bash
# Downloads one file from a loopback server that paces every TCP connection
# (bench/paced_server.py, SO_MAX_PACING_RATE on each accepted socket) and prints wall
# time, CPU time, peak RSS and the ratio to the bound size / (connections x rate) of
# tavre-get -x 10, aria2c -x10 -s10 -k4M, axel -n 10 and curl (one connection, so its
# bound is ten times longer), medians of alternated runs, for each rate.
#
#   bench/bench_paced.sh [BUILD_DIR] [RUNS]
#
# SIZE_MB (default 256), RATES in MiB/s per connection (default "20 5"), PARTS (default
# 10), TOOLS (default "tavre aria2c axel curl").
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
size_mb="${SIZE_MB:-256}"
rates="${RATES:-20 5}"
parts="${PARTS:-10}"
tools="${TOOLS:-tavre aria2c axel curl}"

bench_init
bench_find_tavre "$build"
mkdir -p "$work/www"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
size_bytes="$(stat -c %s "$work/www/file.bin")"
cat "$work/www/file.bin" >/dev/null

out="$work/out"
run_tool() { bench_run_checked "$1" file.bin "${@:2}"; }

echo "size: $size_bytes bytes, $parts connections, runs: $runs, $(machine_line)"
for rate in $rates; do
  rate_bytes=$((rate * 1024 * 1024))
  bench_start_paced "$work/www" "$rate_bytes"
  url="$paced_base/file.bin"
  bench_wait_url "$url"
  for i in $(seq "$runs"); do
    for t in $tools; do
      case "$t" in
      tavre) run_tool "tavre@$rate" "$tavre_get" -q -x "$parts" -d "$out" "$url" ;;
      aria2c)
        run_tool "aria2c@$rate" aria2c -q -x"$parts" -s"$parts" -k4M --file-allocation=none \
          --allow-overwrite=true --auto-file-renaming=false -d "$out" -o file.bin "$url" ;;
      axel) run_tool "axel@$rate" axel -q -n "$parts" -o "$out/file.bin" "$url" ;;
      curl) run_tool "curl@$rate" curl -s -o "$out/file.bin" "$url" ;;
      esac
    done
  done
  bound="$(awk -v s="$size_bytes" -v n="$parts" -v r="$rate_bytes" 'BEGIN { printf "%.4f", s / (n * r) }')"
  echo
  echo "$rate MiB/s per connection, bound $bound s ($parts connections; curl's is $parts times longer):"
  echo
  names=()
  for t in $tools; do names+=("$t@$rate"); done
  report "$bound" "${names[@]}"
  peers=()
  for t in $tools; do [ "$t" = aria2c ] || [ "$t" = axel ] && peers+=("$t@$rate"); done
  if [[ " $tools " == *" tavre "* ]] && [ ${#peers[@]} -gt 0 ]; then
    peer="$(fastest_of "${peers[@]}")"
    echo
    echo "tavre-get wall / $peer: $(ratio "tavre@$rate" "$peer" 1)"
  fi
done
echo
report_runs
