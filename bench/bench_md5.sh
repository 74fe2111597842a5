#!/usr/bin/env bash
# Downloads a 1 GiB file from a loopback nginx with its MD5 checked, and prints wall time,
# CPU time and peak RSS beside md5sum of the same file alone (from the page cache) and
# aria2c --checksum, medians of alternated runs:
#   tavre-get -x 10 --md5, aria2c -x10 -s10 -k4M --checksum=md5=..., md5sum FILE.
# Every download is compared byte for byte with the served file.
#
#   bench/bench_md5.sh [BUILD_DIR] [RUNS]
#
# SIZE_MB (default 1024).
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
size_mb="${SIZE_MB:-1024}"

bench_init
bench_find_tavre "$build"
mkdir -p "$work/www" "$work/out"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
size_bytes="$(stat -c %s "$work/www/file.bin")"
md5="$(md5sum "$work/www/file.bin" | cut -d' ' -f1)"
bench_start_nginx "$work/www"
url="$nginx_base/file.bin"
bench_wait_url "$url"

out="$work/out"
run_tool() { bench_run_checked "$1" file.bin "${@:2}"; }

for i in $(seq "$runs"); do
  run_tool tavre-md5 "$tavre_get" -q -x 10 --md5 "$md5" -d "$out" "$url"
  run_tool aria2c-md5 aria2c -q -x10 -s10 -k4M --file-allocation=none --allow-overwrite=true \
    --auto-file-renaming=false --checksum="md5=$md5" -d "$out" -o file.bin "$url"
  # The same file, already downloaded and in the page cache: the hash alone.
  measure md5sum sh -c 'md5sum "$1" >/dev/null' sh "$out/file.bin"
done

echo "size: $size_bytes bytes, runs: $runs, $(machine_line)"
echo
report 0 tavre-md5 aria2c-md5 md5sum
echo
echo "tavre-get wall / md5sum alone: $(ratio tavre-md5 md5sum 1), / aria2c --checksum: $(ratio tavre-md5 aria2c-md5 1)"
echo
report_runs
