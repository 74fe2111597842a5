#!/usr/bin/env bash
# Downloads a 1 GiB file from a loopback nginx three ways and prints wall time, CPU time
# and throughput of each: MultiBlockDownloader with 10 parts (bench_download), curl
# (one connection) and aria2c with 10 connections in 4 MiB pieces. Each download is
# compared byte for byte with the served file.
#
#   bench/bench_download.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to ./build (configured and built here when bench_download is missing);
# RUNS (default 3) downloads per tool. SIZE_MB=... serves another size.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
size_mb="${SIZE_MB:-1024}"

export TAVRE_PING_PRIMARY=127.0.0.1
export TAVRE_PING_SECONDARY=127.0.0.2
# Loopback only: no proxy in the way.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY || true

nginx_bin="$(command -v nginx || true)"
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
if [ -z "$nginx_bin" ] || ! command -v aria2c >/dev/null || ! command -v curl >/dev/null; then
  bash "$root/scripts/setup-deps.sh" --bench
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
fi

if [ ! -x "$build/bench/bench_download" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target bench_download >/dev/null
fi
driver="$build/bench/bench_download"

work="$(mktemp -d "${TMPDIR:-/tmp}/tavre-bench-XXXXXX")"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/nginx"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
size_bytes="$(stat -c %s "$work/www/file.bin")"
cat "$work/www/file.bin" >/dev/null  # into the page cache before the first timing

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
master_process on;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
url="http://127.0.0.1:$port/file.bin"
for _ in $(seq 50); do
  curl -s -o /dev/null -r 0-0 "$url" && break
  sleep 0.1
done

# One timed run: prints "wall user sys" of the command.
timed() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>"$work/last.err"; } 2>&1
}

run_tool() {
  local name="$1"
  shift
  local out="$work/out/file.bin"
  rm -f "$work/out/"*
  local t
  if ! t="$(timed "$@")"; then
    echo "$name failed:" >&2
    cat "$work/last.err" >&2
    exit 1
  fi
  cmp -s "$out" "$work/www/file.bin" || { echo "$name: downloaded file differs" >&2; exit 1; }
  echo "$name $t"
}

results="$work/results.txt"
: >"$results"
for i in $(seq "$runs"); do
  run_tool tavre "$driver" "$url" "$work/out" file.bin 10 >>"$results"
  run_tool curl curl -s -o "$work/out/file.bin" "$url" >>"$results"
  run_tool aria2c aria2c -q -x10 -s10 -k4M --file-allocation=none --allow-overwrite=true \
    --auto-file-renaming=false -d "$work/out" -o file.bin "$url" >>"$results"
done

echo "size: $size_bytes bytes, runs: $runs, $(nproc) CPUs, $(uname -sr)"
printf '%-8s %10s %10s %12s\n' tool wall_s cpu_s MiB/s
for tool in tavre curl aria2c; do
  # Median run by wall time.
  grep "^$tool " "$results" | sort -k2,2n | awk -v n="$runs" -v size="$size_bytes" \
    'NR == int((n + 1) / 2) { printf "%-8s %10.2f %10.2f %12.0f\n", $1, $2, $3 + $4, size / 1048576 / $2 }'
done
echo "all runs (wall user sys):"
sed 's/^/  /' "$results"
