#!/usr/bin/env bash
# Downloads a 1 GiB file from a loopback nginx and prints wall time, CPU time and peak
# RSS of each tool, medians of alternated runs:
#   10 connections: tavre-get -x 10, the engine alone (bench_download), curl (one
#                   connection), aria2c -x10 -s10 -k4M, axel -n 10;
#   1 connection:   tavre-get -x 1, the engine alone with 1 part, curl.
# Every download is compared byte for byte with the served file.
#
#   bench/bench_download.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to ./build (tavre-get and bench_download are built there when
# missing); RUNS (default 3). SIZE_MB=... serves another size; CASES="10 1" picks cases.
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
size_mb="${SIZE_MB:-1024}"
cases="${CASES:-10 1}"

bench_init
bench_find_tavre "$build"
mkdir -p "$work/www" "$work/out"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
size_bytes="$(stat -c %s "$work/www/file.bin")"
cat "$work/www/file.bin" >/dev/null  # into the page cache before the first timing
bench_start_nginx "$work/www"
url="$nginx_base/file.bin"
bench_wait_url "$url"

out="$work/out"
run_tool() { bench_run_checked "$1" file.bin "${@:2}"; }

for i in $(seq "$runs"); do
  for c in $cases; do
    run_tool "tavre-x$c" "$tavre_get" -q -x "$c" -d "$out" "$url"
    run_tool "engine-x$c" "$tavre_engine" "$url" "$out" file.bin "$c"
    if [ "$c" != 1 ]; then
      run_tool "aria2c-x$c" aria2c -q -x"$c" -s"$c" -k4M --file-allocation=none --allow-overwrite=true \
        --auto-file-renaming=false -d "$out" -o file.bin "$url"
      run_tool "axel-n$c" axel -q -n "$c" -o "$out/file.bin" "$url"
    fi
  done
  run_tool curl curl -s -o "$out/file.bin" "$url"
done

echo "size: $size_bytes bytes, runs: $runs, $(machine_line)"
for c in $cases; do
  echo
  echo "$c connection(s):"
  echo
  if [ "$c" != 1 ]; then
    report 0 "tavre-x$c" "engine-x$c" curl "aria2c-x$c" "axel-n$c"
    peer="$(fastest_of "aria2c-x$c" "axel-n$c")"
    echo
    echo "tavre-get wall / curl: $(ratio "tavre-x$c" curl 1), / $peer: $(ratio "tavre-x$c" "$peer" 1);" \
      "CPU / curl: $(ratio "tavre-x$c" curl 2)"
  else
    report 0 "tavre-x$c" "engine-x$c" curl
    echo
    echo "tavre-get wall / curl: $(ratio "tavre-x$c" curl 1); CPU / curl: $(ratio "tavre-x$c" curl 2)"
  fi
done
echo
report_runs
