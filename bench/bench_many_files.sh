#!/usr/bin/env bash
# Many small files and one tiny file from a loopback nginx; prints wall time, CPU time
# and peak RSS of each tool's whole process, medians of alternated runs:
#   200 files of 256 KiB in one run: tavre-get -j 10 (all URLs on one command line, ten
#     downloads at once as the peers run them; also at its default -j 5), curl -Z
#     --parallel-max 10, aria2c -j10 -x10 -s10 -k4M, axel -n 10 (one process per file,
#     ten at a time through xargs -P 10: axel takes one file per run);
#   one 4 KiB file: tavre-get, curl, aria2c, axel.
# Every download is compared byte for byte with the served files.
#
#   bench/bench_many_files.sh [BUILD_DIR] [RUNS]
#
# FILES (default 200), FILE_KB (default 256).
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
files="${FILES:-200}"
file_kb="${FILE_KB:-256}"

bench_init
bench_find_tavre "$build"
mkdir -p "$work/www/many" "$work/www/one"
urls=()
for n in $(seq -w 1 "$files"); do
  head -c "$((file_kb * 1024))" /dev/urandom >"$work/www/many/f$n.bin"
done
head -c 4096 /dev/urandom >"$work/www/one/small.bin"
bench_start_nginx "$work/www"
for n in $(seq -w 1 "$files"); do urls+=("$nginx_base/many/f$n.bin"); done
printf '%s\n' "${urls[@]}" >"$work/urls.txt"
small="$nginx_base/one/small.bin"
bench_wait_url "$small"

out="$work/out"
run_many() {
  local name="$1"
  shift
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" "$@"
  diff -rq "$work/www/many" "$out" >/dev/null || { echo "$name: downloaded files differ" >&2; exit 1; }
}
run_one() {
  local name="$1"
  shift
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" "$@"
  cmp -s "$out/small.bin" "$work/www/one/small.bin" || { echo "$name: downloaded file differs" >&2; exit 1; }
}
aria_flags=(-q -x10 -s10 -k4M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false)

for i in $(seq "$runs"); do
  run_many tavre "$tavre_get" -q -j 10 -d "$out" "${urls[@]}"
  run_many tavre-j5 "$tavre_get" -q -d "$out" "${urls[@]}"
  run_many curl curl -s -Z --parallel-max 10 --output-dir "$out" --remote-name-all "${urls[@]}"
  run_many aria2c aria2c -j10 "${aria_flags[@]}" -d "$out" -i "$work/urls.txt"
  run_many axel sh -c 'cd "$1" && xargs -P 10 -n 1 axel -q -n 10 <"$2"' sh "$out" "$work/urls.txt"
  run_one tavre-4k "$tavre_get" -q -d "$out" "$small"
  run_one curl-4k curl -s -o "$out/small.bin" "$small"
  run_one aria2c-4k aria2c "${aria_flags[@]}" -d "$out" -o small.bin "$small"
  run_one axel-4k axel -q -n 10 -o "$out/small.bin" "$small"
done

echo "runs: $runs, $(machine_line)"
echo
echo "$files files of $file_kb KiB in one run:"
echo
report 0 tavre tavre-j5 curl aria2c axel
echo
echo "tavre-get -j 10 wall / curl -Z: $(ratio tavre curl 1), / aria2c -j10: $(ratio tavre aria2c 1)"
echo
echo "one 4 KiB file (process wall):"
echo
report 0 tavre-4k curl-4k aria2c-4k axel-4k
echo
report_runs
