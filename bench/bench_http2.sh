#!/usr/bin/env bash
# HTTP/2 at 50 ms round trip on the latency rig (bench/latency_rig.sh): nginx with
# `ssl http2` in the server's namespace, the clients in the other; medians of alternated
# runs of wall time, CPU time and peak RSS of each whole process:
#   1000 files of 16 KiB in one run: tavre-get --http2 -j 100 (every file a stream of one
#     connection) against curl -Z --http2 (its default of 50 at once, and at 100);
#     and with --http2-streams 1 (a connection per request), over HTTP/1.1;
#   one 256 MiB file: tavre-get --http2 (its parts on connections of their own, each
#     shared with other files), with --http2-parts streams (the parts as streams of one
#     connection), with --http2-streams 1, over HTTP/1.1, and curl --http2.
# Tool names in the tables are the commands with _ for blanks. Every download is compared byte for byte with the served file(s). Run as root.
#
#   bench/bench_http2.sh [BUILD_DIR] [RUNS]
#
# FILES (default 1000), FILE_KB (16), BIG_MB (256), RIG_DELAY_MS (25 each way),
# CASES ("many big", the default, or one of them).
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"
source "$bench_root/bench/latency_rig.sh"

build="${1:-$bench_root/build}"
runs="${2:-3}"
files="${FILES:-1000}"
file_kb="${FILE_KB:-16}"
big_mb="${BIG_MB:-256}"
cases="${CASES:-many big}"

bench_init
bench_find_tavre "$build"
rig_up
trap 'rig_down; bench_cleanup' EXIT

mkdir -p "$work/www/many" "$work/www/one" "$work/nginx"
for n in $(seq -w 1 "$files"); do head -c "$((file_kb * 1024))" /dev/urandom >"$work/www/many/f$n.bin"; done
head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$work/www/one/big.bin"

# A certificate for the server's address, its own CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$RIG_SERVER_IP" \
  -addext "subjectAltName=IP:$RIG_SERVER_IP" -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
ca="$work/nginx/cert.pem"
{ bench_nginx_head 2 100000; cat <<EOF
  server {
    listen $RIG_SERVER_IP:8443 ssl http2;
    listen $RIG_SERVER_IP:8080;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    root $work/www;
  }
}
EOF
} >"$work/nginx/nginx.conf"
rig_server "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
base="https://$RIG_SERVER_IP:8443"
for _ in $(seq 100); do
  rig_client curl -s -o /dev/null --cacert "$ca" "$base/one/big.bin" -r 0-0 && break
  sleep 0.1
done

urls="$work/urls.txt"
curl_cfg="$work/curl.cfg"
: >"$urls"
: >"$curl_cfg"
for n in $(seq -w 1 "$files"); do
  echo "$base/many/f$n.bin" >>"$urls"
  printf 'url = "%s"\noutput = "%s"\n' "$base/many/f$n.bin" "$work/out/f$n.bin" >>"$curl_cfg"
done

out="$work/out"
run_many() {
  local name="$1"
  shift
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" ip netns exec "$RIG_CLIENT_NS" "$@"
  diff -rq "$work/www/many" "$out" >/dev/null || { echo "$name: downloaded files differ" >&2; exit 1; }
}
run_big() {
  local name="$1"
  shift
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" ip netns exec "$RIG_CLIENT_NS" "$@"
  cmp -s "$out/big.bin" "$work/www/one/big.bin" || { echo "$name: downloaded file differs" >&2; exit 1; }
}

many_case() {
  local _
  : >"$results"
  for _ in $(seq "$runs"); do
    run_many tavre-get_--http2_-j100 "$tavre_get" -q --http2 -j 100 --ca-certificate "$ca" -d "$out" -i "$urls"
    run_many tavre-get_--http2_-j100_--http2-streams1 "$tavre_get" -q --http2 -j 100 --http2-streams 1 \
      --ca-certificate "$ca" -d "$out" -i "$urls"
    run_many tavre-get_HTTP/1.1_-j100 "$tavre_get" -q -j 100 --ca-certificate "$ca" -d "$out" -i "$urls"
    run_many curl_-Z_--http2 curl -s -Z --http2 --cacert "$ca" -K "$curl_cfg"
    run_many curl_-Z_--http2_--parallel-max100 curl -s -Z --parallel-max 100 --http2 --cacert "$ca" -K "$curl_cfg"
  done
  echo "## $files x $file_kb KiB over HTTP/2, 50 ms round trip"
  report 0 tavre-get_--http2_-j100 tavre-get_--http2_-j100_--http2-streams1 tavre-get_HTTP/1.1_-j100 curl_-Z_--http2 curl_-Z_--http2_--parallel-max100
  report_runs
}

big_case() {
  local _
  : >"$results"
  for _ in $(seq "$runs"); do
    run_big tavre-get_--http2 "$tavre_get" -q --http2 --ca-certificate "$ca" -d "$out" "$base/one/big.bin"
    run_big tavre-get_--http2_--http2-parts_streams "$tavre_get" -q --http2 --http2-parts streams \
      --ca-certificate "$ca" -d "$out" "$base/one/big.bin"
    run_big tavre-get_--http2_--http2-streams1 "$tavre_get" -q --http2 --http2-streams 1 --ca-certificate "$ca" \
      -d "$out" "$base/one/big.bin"
    run_big tavre-get_HTTP/1.1 "$tavre_get" -q --ca-certificate "$ca" -d "$out" "$base/one/big.bin"
    run_big curl_--http2 curl -s --http2 --cacert "$ca" -o "$out/big.bin" "$base/one/big.bin"
  done
  echo "## one $big_mb MiB file over HTTP/2, 50 ms round trip"
  report 0 tavre-get_--http2 tavre-get_--http2_--http2-parts_streams tavre-get_--http2_--http2-streams1 tavre-get_HTTP/1.1 curl_--http2
  report_runs
}

echo "# $(machine_line)"
echo "# rig round trip idle: $(rig_rtt 10) ms"
for c in $cases; do "${c}_case"; done
echo "# rig round trip after: $(rig_rtt 10) ms; load: $(cut -d' ' -f1-3 /proc/loadavg)"
