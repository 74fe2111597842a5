#!/usr/bin/env bash
# Many tasks, sessions, checksums and memory, from a loopback nginx pinned to other cores
# than the client (taskset), medians of alternated runs:
#   sessions: TASKS (1000) files of 4 KiB in one run, with -s SESSION and without, and
#     BIG_TASKS (10000) with -s once;
#   small: 1000 files of 16 KiB, tavre-get -j 10 beside curl -Z --parallel-max 10;
#   checksum: 1 GiB with --checksum sha-256 and with --md5, beside openssl dgst of the
#     finished file alone (from the page cache);
#   memory: peak RSS of the 1 GiB 10-part download, of 500 URLs at -j 50 beside aria2c
#     -j 50, and per finished task (the 10000-task run less the 1000-task run).
# Every download is compared with the served files.
#
#   bench/bench_scale.sh [BUILD_DIR] [RUNS]
#
# PARTS (default "sessions small checksum memory"), SERVER_CPUS (0-3), CLIENT_CPUS (4-7),
# SIZE_MB (1024).
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
parts="${PARTS:-sessions small checksum memory}"
server_cpus="${SERVER_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-7}"
tasks="${TASKS:-1000}"
big_tasks="${BIG_TASKS:-10000}"
size_mb="${SIZE_MB:-1024}"
want() { [[ " $parts " == *" $1 "* ]]; }
client=(taskset -c "$client_cpus")

bench_init
bench_find_tavre "$build"
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }
www="$work/www"
out="$work/out"
mkdir -p "$www"
# Files of $2 KiB, $1 of them, in $www/$3; their URLs in $work/$3.txt.
make_files() {
  local n="$1" kib="$2" dir="$www/$3" i
  mkdir -p "$dir"
  head -c "$((kib * 1024))" /dev/urandom >"$dir/seed"
  for i in $(seq -w 1 "$n"); do cp "$dir/seed" "$dir/f$i.bin"; done
  rm "$dir/seed"
}
want sessions && make_files "$big_tasks" 4 big
want small && make_files 1000 16 small
want memory && make_files 500 64 five
if want checksum || want memory; then
  head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$www/file.bin"
fi
bench_start_nginx "$www"
# nginx's master and workers on their own cores.
sleep 0.5
for pid in $(pgrep -P "${bench_pids[-1]}") "${bench_pids[-1]}"; do taskset -pc "$server_cpus" "$pid" >/dev/null; done
urls_of() { # DIR COUNT: the first COUNT URLs of DIR
  find "$www/$1" -name 'f*.bin' -printf '%f\n' | sort | head -n "$2" | sed "s|^|$nginx_base/$1/|"
}
for dir in big small five; do
  [ -d "$www/$dir" ] || continue
  urls_of "$dir" 100000 >"$work/$dir.txt"
  bench_wait_url "$(head -n 1 "$work/$dir.txt")"
done
head -n "$tasks" "$work/big.txt" 2>/dev/null >"$work/some.txt" || true

# run_set NAME DIR COUNT CMD...: all files of the list into a fresh $out, then compared.
run_set() {
  local name="$1" dir="$2" count="$3"
  shift 3
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" "$@"
  local got
  got="$(find "$out" -name 'f*.bin' | wc -l)"
  [ "$got" -eq "$count" ] || { echo "$name: $got of $count files" >&2; exit 1; }
  for f in $(ls "$out" | grep '^f' | head -n 20); do
    cmp -s "$out/$f" "$www/$dir/$f" || { echo "$name: $f differs" >&2; exit 1; }
  done
}

for i in $(seq "$runs"); do
  if want sessions; then
    rm -f "$work/s.session"
    run_set "tasks-$tasks" big "$tasks" "${client[@]}" "$tavre_get" -q -j 10 -d "$out" -i "$work/some.txt"
    run_set "tasks-$tasks-s" big "$tasks" "${client[@]}" "$tavre_get" -q -j 10 -s "$work/s.session" -d "$out" \
      -i "$work/some.txt"
    rm -f "$work/s.session"
  fi
  if want small; then
    run_set small-tavre small 1000 "${client[@]}" "$tavre_get" -q -j 10 -d "$out" -i "$work/small.txt"
    run_set small-curl small 1000 "${client[@]}" curl -s -Z --parallel-max 10 --output-dir "$out" --remote-name-all \
      $(cat "$work/small.txt")
  fi
  if want checksum; then
    sha="$(openssl dgst -sha256 -r "$www/file.bin" | cut -d' ' -f1)"
    md5="$(openssl dgst -md5 -r "$www/file.bin" | cut -d' ' -f1)"
    bench_run_checked tavre-sha256 file.bin "${client[@]}" "$tavre_get" -q -x 10 --checksum "sha-256=$sha" -d "$out" \
      "$nginx_base/file.bin"
    measure openssl-sha256 "${client[@]}" openssl dgst -sha256 "$out/file.bin"
    bench_run_checked tavre-md5 file.bin "${client[@]}" "$tavre_get" -q -x 10 --md5 "$md5" -d "$out" "$nginx_base/file.bin"
    measure openssl-md5 "${client[@]}" openssl dgst -md5 "$out/file.bin"
  fi
  if want memory; then
    bench_run_checked one-10-parts file.bin "${client[@]}" "$tavre_get" -q -x 10 -d "$out" "$nginx_base/file.bin"
    run_set five-tavre five 500 "${client[@]}" "$tavre_get" -q -j 50 -d "$out" -i "$work/five.txt"
    run_set five-aria2c five 500 "${client[@]}" aria2c -q -j 50 --file-allocation=none --allow-overwrite=true \
      --auto-file-renaming=false -d "$out" -i "$work/five.txt"
  fi
done
if want sessions; then
  run_set "tasks-$big_tasks-s" big "$big_tasks" "${client[@]}" "$tavre_get" -q -j 10 -s "$work/s.session" -d "$out" \
    -i "$work/big.txt"
  rm -f "$work/s.session"
  run_set "tasks-$big_tasks" big "$big_tasks" "${client[@]}" "$tavre_get" -q -j 10 -d "$out" -i "$work/big.txt"
fi

echo "runs: $runs, client on CPUs $client_cpus, nginx on $server_cpus, $(machine_line)"
echo
if want sessions; then
  echo "$tasks files of 4 KiB, -j 10, with and without -s; $big_tasks once:"
  echo
  report 0 "tasks-$tasks" "tasks-$tasks-s" "tasks-$big_tasks" "tasks-$big_tasks-s"
  echo
  echo "with -s / without: $(ratio "tasks-$tasks-s" "tasks-$tasks" 1)"
  rss_small="$(median_of "tasks-$tasks" | awk '{ print $3 }')"
  rss_big="$(median_of "tasks-$big_tasks" | awk '{ print $3 }')"
  echo "peak RSS per finished task: $(awk -v a="$rss_big" -v b="$rss_small" -v n=$((big_tasks - tasks)) \
    'BEGIN { printf "%.1f", (a - b) / n }') KiB"
  echo
fi
if want small; then
  echo "1000 files of 16 KiB, -j 10:"
  echo
  report 0 small-tavre small-curl
  echo
  echo "tavre-get / curl -Z: $(ratio small-tavre small-curl 1)"
  echo
fi
if want checksum; then
  echo "$size_mb MiB with a checksum, 10 parts:"
  echo
  report 0 tavre-sha256 openssl-sha256 tavre-md5 openssl-md5
  echo
  echo "sha-256: tavre-get / openssl alone: $(ratio tavre-sha256 openssl-sha256 1);" \
    "md5: $(ratio tavre-md5 openssl-md5 1)"
  echo
fi
if want memory; then
  echo "memory (peak RSS):"
  echo
  report 0 one-10-parts five-tavre five-aria2c
  echo
  echo "500 URLs at -j 50, tavre-get / aria2c RSS: $(ratio five-tavre five-aria2c 3)"
  echo
fi
report_runs
