#!/usr/bin/env bash
# 1 GiB from a loopback nginx, 10 parts, into tmpfs and into the work folder's file system
# (ext4 here), against the limit of that file system: one `dd bs=64K` writer of 1 GiB of
# zeros to the same place. Tools: tavre-get -x 10, the engine alone (bench_download) as
# tavre-get runs it and with no zero-fill (BENCH_DATA_PATH=zrp), curl. Medians of alternated
# runs of wall time, CPU time and peak RSS; every download is compared with the served file.
# Client and server are pinned to separate cores (SERVER_CPUS, CLIENT_CPUS).
#
#   bench/bench_disk_limit.sh [BUILD_DIR] [RUNS]
#
# SIZE_MB (default 1024), TMPFS (default /dev/shm), PLACES ("tmpfs disk").
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-5}"
size_mb="${SIZE_MB:-1024}"
tmpfs_root="${TMPFS:-/dev/shm}"
places="${PLACES:-tmpfs disk}"
server_cpus="${SERVER_CPUS:-4-7}"
client_cpus="${CLIENT_CPUS:-0-3}"

bench_init
bench_find_tavre "$build"
mkdir -p "$work/www"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
cat "$work/www/file.bin" >/dev/null  # into the page cache before the first timing
bench_start_nginx "$work/www"
# nginx runs pinned from here on (its workers inherit the mask of the master).
for pid in "${bench_pids[@]}"; do taskset -a -p -c "$server_cpus" "$pid" >/dev/null 2>&1 || true; done
url="$nginx_base/file.bin"
bench_wait_url "$url"
mem_out="$(mktemp -d "$tmpfs_root/tavre-bench-XXXXXX")"
trap 'rm -rf "$mem_out"; bench_cleanup' EXIT
client=(taskset -c "$client_cpus")

for i in $(seq "$runs"); do
  for place in $places; do
    if [ "$place" = tmpfs ]; then out="$mem_out/out"; else out="$work/out"; fi
    # bench_run_checked compares "$out/file.bin" with the served file.
    bench_run_checked "tavre-$place" file.bin "${client[@]}" "$tavre_get" -q -x 10 -d "$out" "$url"
    BENCH_DATA_PATH=rp bench_run_checked "engine-$place" file.bin "${client[@]}" "$tavre_engine" "$url" "$out" file.bin 10
    BENCH_DATA_PATH=zrp bench_run_checked "engine-z-$place" file.bin "${client[@]}" "$tavre_engine" "$url" "$out" \
      file.bin 10
    bench_run_checked "curl-$place" file.bin "${client[@]}" curl -s -o "$out/file.bin" "$url"
    rm -rf "$out" && mkdir -p "$out"
    measure "dd-$place" "${client[@]}" dd if=/dev/zero of="$out/file.bin" bs=64K count="$((size_mb * 16))" \
      status=none
    rm -rf "$out"
  done
done

echo "size: $size_mb MiB, runs: $runs, $(machine_line)"
echo "server on CPUs $server_cpus, clients on CPUs $client_cpus; tmpfs at $tmpfs_root, disk: $(df -T "$work" | awk 'NR == 2 { print $2 }')"
for place in $places; do
  echo
  echo "into $place:"
  echo
  report 0 "tavre-$place" "engine-$place" "engine-z-$place" "curl-$place" "dd-$place"
  echo
  echo "wall / dd: tavre-get $(ratio "tavre-$place" "dd-$place" 1), engine $(ratio "engine-$place" "dd-$place" 1)," \
    "engine without zero-fill $(ratio "engine-z-$place" "dd-$place" 1); CPU / curl: tavre-get" \
    "$(ratio "tavre-$place" "curl-$place" 2), engine $(ratio "engine-$place" "curl-$place" 2)"
done
echo
report_runs
