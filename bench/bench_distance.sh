#!/usr/bin/env bash
# Downloads at a distance: the latency rig (bench/latency_rig.sh, 50 ms round trip) with
# nginx in the server's namespace and each client in the other; medians of alternated runs
# of wall time, CPU time and peak RSS of each tool's whole process:
#   200 files of 256 KiB in one run: tavre-get -j 10, curl -Z --parallel-max 10;
#   one 64 MiB file: tavre-get (10 parts), aria2c -x10 -s10, curl;
# both over http and over https (a CA made here; curl and tavre-get trust it).
# Server and client run pinned to separate cores (SERVER_CPUS, CLIENT_CPUS). The round
# trip is pinged while a 64 MiB download runs and printed with the table.
#
#   bench/bench_distance.sh [BUILD_DIR] [RUNS]
#
# FILES (default 200), FILE_KB (default 256), BIG_MB (default 64), TAVRE_ARGS (more
# tavre-get options), ONLY (a space separated list of legs: many big many-tls big-tls),
# BASE_BUILD (another build whose tavre-get runs alternated with this one's, as "base").
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bench_lib.sh"
source "$bench_root/bench/latency_rig.sh"

build="${1:-$bench_root/build}"
runs="${2:-5}"
files="${FILES:-200}"
file_kb="${FILE_KB:-256}"
big_mb="${BIG_MB:-64}"
server_cpus="${SERVER_CPUS:-4-7}"
client_cpus="${CLIENT_CPUS:-0-3}"
only="${ONLY:-many big many-tls big-tls}"
read -r -a tavre_args <<<"${TAVRE_ARGS:-}"

bench_init
bench_find_tavre "$build"
base_get=""
[ -n "${BASE_BUILD:-}" ] && base_get="$BASE_BUILD/tools/tavre-get/tavre-get"
command -v openssl >/dev/null || { echo "openssl missing" >&2; exit 1; }
rig_up
# bench_init's trap stays in charge; it takes the rig down as well.
trap 'rig_down; bench_cleanup' EXIT

mkdir -p "$work/www/many" "$work/tls"
for n in $(seq -w 1 "$files"); do
  head -c "$((file_kb * 1024))" /dev/urandom >"$work/www/many/f$n.bin"
done
head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"

# A CA and a server certificate for the rig's server address.
(
  cd "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench-server \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:%s\n' "$RIG_SERVER_IP" >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
    -out server.pem 2>/dev/null
)

mkdir -p "$work/nginx"
{ bench_nginx_head 4 10000; cat <<EOF
  ssl_certificate $work/tls/server.pem;
  ssl_certificate_key $work/tls/server.key;
  ssl_session_cache shared:bench:1m;
  server {
    listen $RIG_SERVER_IP:8080;
    listen $RIG_SERVER_IP:8443 ssl;
    root $work/www;
  }
}
EOF
} >"$work/nginx/nginx.conf"
rig_server taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
bench_pids+=("$!")
http_base="http://$RIG_SERVER_IP:8080"
https_base="https://$RIG_SERVER_IP:8443"
ca="$work/tls/ca.pem"
for _ in $(seq 100); do
  rig_client curl -s -o /dev/null -r 0-0 "$http_base/big.bin" && break
  sleep 0.1
done

client=(ip netns exec "$RIG_CLIENT_NS" taskset -c "$client_cpus")
out="$work/out"
run_many() {
  local name="$1"
  shift
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" "${client[@]}" "$@"
  diff -rq "$work/www/many" "$out" >/dev/null || { echo "$name: downloaded files differ" >&2; exit 1; }
}
run_big() {
  local name="$1"
  shift
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" "${client[@]}" "$@"
  cmp -s "$out/big.bin" "$work/www/big.bin" || { echo "$name: downloaded file differs" >&2; exit 1; }
}
aria_flags=(-q -x10 -s10 -k1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false)

leg() { case " $only " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
many_urls() {
  local base="$1" n
  for n in $(seq -w 1 "$files"); do echo "$base/many/f$n.bin"; done
}
mapfile -t urls < <(many_urls "$http_base")
mapfile -t urls_tls < <(many_urls "$https_base")

rtt_idle="$(rig_rtt 10)"
rtt_load=""
for i in $(seq "$runs"); do
  if leg many; then
    run_many tavre "$tavre_get" -q -j 10 "${tavre_args[@]}" -d "$out" "${urls[@]}"
    [ -n "$base_get" ] && run_many base "$base_get" -q -j 10 "${tavre_args[@]}" -d "$out" "${urls[@]}"
    run_many curl curl -s -Z --parallel-max 10 --output-dir "$out" --remote-name-all "${urls[@]}"
  fi
  if leg big; then
    if [ "$i" -eq 1 ]; then
      (sleep 0.3; rig_rtt 5 >"$work/rtt-load.txt") &
      ping_pid=$!
    fi
    run_big tavre-64m "$tavre_get" -q "${tavre_args[@]}" -d "$out" "$http_base/big.bin"
    [ "$i" -eq 1 ] && { wait "$ping_pid" || true; rtt_load="$(cat "$work/rtt-load.txt")"; }
    [ -n "$base_get" ] && run_big base-64m "$base_get" -q "${tavre_args[@]}" -d "$out" "$http_base/big.bin"
    run_big aria2c-64m aria2c "${aria_flags[@]}" -d "$out" "$http_base/big.bin"
    run_big curl-64m curl -s -o "$out/big.bin" "$http_base/big.bin"
  fi
  if leg many-tls; then
    run_many tavre-tls "$tavre_get" -q -j 10 "${tavre_args[@]}" --ca-certificate "$ca" -d "$out" "${urls_tls[@]}"
    [ -n "$base_get" ] && run_many base-tls "$base_get" -q -j 10 "${tavre_args[@]}" --ca-certificate "$ca" -d "$out" \
      "${urls_tls[@]}"
    run_many curl-tls curl -s -Z --parallel-max 10 --cacert "$ca" --output-dir "$out" --remote-name-all \
      "${urls_tls[@]}"
  fi
  if leg big-tls; then
    run_big tavre-64m-tls "$tavre_get" -q "${tavre_args[@]}" --ca-certificate "$ca" -d "$out" "$https_base/big.bin"
    [ -n "$base_get" ] && run_big base-64m-tls "$base_get" -q "${tavre_args[@]}" --ca-certificate "$ca" -d "$out" \
      "$https_base/big.bin"
    run_big aria2c-64m-tls aria2c "${aria_flags[@]}" --ca-certificate="$ca" -d "$out" "$https_base/big.bin"
    run_big curl-64m-tls curl -s --cacert "$ca" -o "$out/big.bin" "$https_base/big.bin"
  fi
done

echo "runs: $runs, $(machine_line)"
echo "round trip (ping, avg ms): idle $rtt_idle, during a 64 MiB download ${rtt_load:-not measured}"
echo "server on CPUs $server_cpus, clients on CPUs $client_cpus"
if leg many; then
  echo
  echo "$files files of $file_kb KiB, ten at a time:"
  echo
  report 0 tavre ${base_get:+base} curl
  echo
  echo "tavre-get -j 10 wall / curl -Z: $(ratio tavre curl 1)"
fi
if leg big; then
  echo
  echo "one $big_mb MiB file:"
  echo
  report 0 tavre-64m ${base_get:+base-64m} aria2c-64m curl-64m
  echo
  echo "tavre-get wall / aria2c -x10: $(ratio tavre-64m aria2c-64m 1)"
fi
if leg many-tls; then
  echo
  echo "$files files of $file_kb KiB over https:"
  echo
  report 0 tavre-tls ${base_get:+base-tls} curl-tls
  echo
  echo "tavre-get -j 10 wall / curl -Z: $(ratio tavre-tls curl-tls 1)"
fi
if leg big-tls; then
  echo
  echo "one $big_mb MiB file over https:"
  echo
  report 0 tavre-64m-tls ${base_get:+base-64m-tls} aria2c-64m-tls curl-64m-tls
  echo
  echo "tavre-get wall / aria2c -x10: $(ratio tavre-64m-tls aria2c-64m-tls 1)"
fi
echo
report_runs
