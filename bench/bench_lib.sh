# Shared pieces of the bench scripts (sourced, not run): the work folder, a loopback
# nginx, the paced server, the tavre binaries, one timed run and the median table.
#
# A timed run records wall time (measured here, in ms), user + system CPU time and peak
# RSS (both from /usr/bin/time) of the whole process. Tables show the median of each
# figure over the runs; runs of the tools alternate.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

export TAVRE_PING_PRIMARY=127.0.0.1
export TAVRE_PING_SECONDARY=127.0.0.2
# Loopback only: no proxy in the way.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY || true
export no_proxy=127.0.0.1,localhost,::1

bench_pids=()
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${work:-}" ] && rm -rf "$work"
}

# Makes $work (removed at exit) and checks the tools; installs what is missing as root.
bench_init() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/tavre-bench-XXXXXX")"
  trap bench_cleanup EXIT
  results="$work/results.txt"
  : >"$results"
  nginx_bin="$(command -v nginx || true)"
  [ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
  local t
  for t in aria2c axel curl python3 /usr/bin/time; do
    if ! command -v "$t" >/dev/null || [ -z "$nginx_bin" ]; then
      bash "$bench_root/scripts/setup-deps.sh" --bench
      nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
      break
    fi
  done
}

# tavre-get and the engine driver of BUILD ($1), built there when missing.
bench_find_tavre() {
  local build="$1"
  if [ ! -x "$build/tools/tavre-get/tavre-get" ] || [ ! -x "$build/bench/bench_download" ]; then
    cmake -S "$bench_root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target tavre-get bench_download >/dev/null
  fi
  tavre_get="$build/tools/tavre-get/tavre-get"
  tavre_engine="$build/bench/bench_download"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_wait_url() {
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null -r 0-0 "$1" && return 0
    sleep 0.1
  done
  echo "server at $1 does not answer" >&2
  return 1
}

# The head of an nginx configuration under $work/nginx, to the http block's first server:
# bench_nginx_head WORKERS KEEPALIVE_REQUESTS.
bench_nginx_head() {
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat <<EOF
$user_line
daemon off;
master_process on;
worker_processes $1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests $2;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
EOF
}

# Serves folder $1 from nginx on loopback; sets nginx_base (http://127.0.0.1:PORT).
bench_start_nginx() {
  local www="$1" port conf
  port="$(bench_free_port)"
  mkdir -p "$work/nginx"
  conf="$work/nginx/nginx.conf"
  { bench_nginx_head 4 10000; cat <<EOF
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
EOF
  } >"$conf"
  "$nginx_bin" -p "$work/nginx" -c "$conf" &
  bench_pids+=("$!")
  nginx_base="http://127.0.0.1:$port"
}

# Serves folder $1 with every connection paced to $2 bytes/s; sets paced_base.
bench_start_paced() {
  local www="$1" rate="$2" port
  port="$(bench_free_port)"
  python3 "$bench_root/bench/paced_server.py" --root "$www" --rate "$rate" --port "$port" >/dev/null &
  bench_pids+=("$!")
  paced_base="http://127.0.0.1:$port"
}

# measure NAME CMD...: one timed run, appended to $results as "NAME wall_s cpu_s rss_kib".
measure() {
  local name="$1"
  shift
  local t0 t1 line
  t0="$(date +%s%N)"
  if ! /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" >"$work/last.out" 2>"$work/last.err"; then
    echo "$name failed: $*" >&2
    cat "$work/last.out" "$work/last.err" >&2
    exit 1
  fi
  t1="$(date +%s%N)"
  line="$(tail -n 1 "$work/time.txt")"
  awk -v n="$name" -v t0="$t0" -v t1="$t1" -v l="$line" \
    'BEGIN { split(l, a, " "); printf "%s %.3f %.2f %d\n", n, (t1 - t0) / 1e9, a[1] + a[2], a[3] }' >>"$results"
}

# report BOUND_S TOOL...: a Markdown table of the medians; BOUND_S 0 leaves out the
# ratio to the bound. Ratios to curl and to the best other tool are by median wall time.
report() {
  local bound="$1"
  shift
  local tool
  if [ "$bound" != 0 ]; then
    echo "| tool | wall s | CPU s | peak RSS MiB | wall / bound |"
    echo "|---|---|---|---|---|"
  else
    echo "| tool | wall s | CPU s | peak RSS MiB |"
    echo "|---|---|---|---|"
  fi
  for tool in "$@"; do
    median_of "$tool" | awk -v b="$bound" -v t="$tool" '{
      if (b != 0) printf "| %s | %.3f | %.2f | %.1f | %.3f |\n", t, $1, $2, $3 / 1024, $1 / b;
      else printf "| %s | %.3f | %.2f | %.1f |\n", t, $1, $2, $3 / 1024 }'
  done
}

# The medians of wall, CPU and RSS of one tool's runs, each figure on its own.
median_of() {
  local tool="$1" col
  for col in 2 3 4; do
    grep "^$tool " "$results" | awk -v c="$col" '{ print $c }' | sort -n |
      awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  done | paste -sd ' '
}

# All runs in the order they ran.
report_runs() {
  echo "runs (tool wall_s cpu_s rss_kib):"
  sed 's/^/    /' "$results"
}

machine_line() {
  echo "$(nproc) CPUs, $(uname -sr), load:$(uptime | sed 's/.*load average//')"
}

# ratio A B COLUMN(1 wall, 2 CPU, 3 RSS): median of A over median of B.
ratio() {
  local a b
  a="$(median_of "$1" | awk -v c="$3" '{ print $c }')"
  b="$(median_of "$2" | awk -v c="$3" '{ print $c }')"
  awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

# The tool of the list with the smallest median wall time.
fastest_of() {
  local tool best="" best_wall=""
  for tool in "$@"; do
    local w
    w="$(median_of "$tool" | awk '{ print $1 }')"
    if [ -z "$best" ] || awk -v w="$w" -v b="$best_wall" 'BEGIN { exit !(w < b) }'; then
      best="$tool"
      best_wall="$w"
    fi
  done
  echo "$best"
}

# measure NAME COMMAND... into a fresh "$out", then the download must equal the served
# file: bench_run_checked NAME FILE COMMAND... (FILE relative to "$out" and "$work/www").
bench_run_checked() {
  local name="$1" file="$2"
  shift 2
  rm -rf "$out" && mkdir -p "$out"
  measure "$name" "$@"
  cmp -s "$out/$file" "$work/www/$file" || { echo "$name: downloaded file differs" >&2; exit 1; }
}
