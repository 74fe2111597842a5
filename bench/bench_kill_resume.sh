#!/usr/bin/env bash
# Kill -9 and resume: serves a file from a loopback server whose connections are paced by
# the kernel (bench/paced_server.py), starts a 10-part download with a session file, kills it with SIGKILL at a
# random moment, resumes it from the session file to the end, and checks the result byte
# for byte. Each run counts the body bytes the server sent and prints them as a multiple
# of the file size. aria2c (-x10 -s10 -k4M, its
# control file saved every second) runs the same way when it is installed.
#
#   bench/bench_kill_resume.sh [--quick] [BUILD_DIR]
#
# Environment: SIZE_MB (256), RUNS (20), KILLS (1: kills per run, each followed by a
# resume; the last resume runs to the end), RATE_MB (32: MiB/s of the 10 connections
# together), SEED (1), TOOLS ("tavre aria2c"). --quick: 32 MiB, 3 runs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
quick=0
build="$root/build"
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -*) echo "usage: $0 [--quick] [BUILD_DIR]" >&2; exit 2 ;;
    *) build="$(realpath -m "$arg")" ;;
  esac
done
if [ $quick -eq 1 ]; then
  size_mb="${SIZE_MB:-32}"
  runs="${RUNS:-3}"
else
  size_mb="${SIZE_MB:-256}"
  runs="${RUNS:-20}"
fi
kills="${KILLS:-1}"
rate_mb="${RATE_MB:-32}"
tools="${TOOLS:-tavre aria2c}"
RANDOM="${SEED:-1}"

export TAVRE_PING_PRIMARY=127.0.0.1
export TAVRE_PING_SECONDARY=127.0.0.2
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY || true

if ! command -v aria2c >/dev/null || ! command -v curl >/dev/null; then
  bash "$root/scripts/setup-deps.sh" --bench || true
fi
if [[ " $tools " == *" aria2c "* ]] && ! command -v aria2c >/dev/null; then
  echo "aria2c not installed: tavre only" >&2
  tools="${tools/aria2c/}"
fi

getter="$build/tools/tavre-get/tavre-get"
if [ ! -x "$getter" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 --target tavre-get >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tavre-kill-XXXXXX")"
server_pid=""
child=""
cleanup() {
  if [ -n "$child" ]; then kill -9 "$child" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
size_bytes="$(stat -c %s "$work/www/file.bin")"
md5="$(md5sum "$work/www/file.bin" | cut -d' ' -f1)"

per_conn=$((rate_mb * 1024 * 1024 / 10))
python3 "$here/paced_server.py" --root "$work/www" --rate "$per_conn" --send-buffer 131072 \
  --port-file "$work/port" >/dev/null &
server_pid=$!
for _ in $(seq 50); do
  [ -f "$work/port" ] && break
  sleep 0.1
done
base="http://127.0.0.1:$(cat "$work/port")"
url="$base/file.bin"

# Body bytes the server handed to the kernel since the last call, once the connections of
# a killed run have seen their peer go.
bytes_sent() {
  sleep 0.5
  curl -s "$base/__sent"
}

# A random delay in seconds, uniform over 5% to 90% of the paced download time (of its
# share when a run has several kills).
kill_delay() {
  local full_ms=$((size_bytes * 1000 / (rate_mb * 1048576) / kills))
  local lo=$((full_ms * 5 / 100)) hi=$((full_ms * 90 / 100))
  local r=$(( (RANDOM * 32768 + RANDOM) % (hi - lo + 1) + lo ))
  awk -v ms="$r" 'BEGIN { printf "%.3f", ms / 1000 }'
}

tool_cmd() {  # tool out session
  case "$1" in
    tavre) echo "$getter -q -x 10 -d $2 -s $3 $url" ;;
    tavre-resume) echo "$getter -q -s $3" ;;
    aria2c|aria2c-resume) echo "aria2c -q -x10 -s10 -k4M --file-allocation=none --auto-save-interval=1 -d $2 -o file.bin $url" ;;
  esac
}

results="$work/results.txt"
: >"$results"
echo "size $size_bytes bytes, $runs runs, $kills kill(s) per run, paced to $rate_mb MiB/s over 10 connections" \
  "(SO_MAX_PACING_RATE $per_conn B/s each), seed ${SEED:-1}, $(nproc) CPUs"
for tool in $tools; do
  for run in $(seq "$runs"); do
    out="$work/out-$tool-$run"
    mkdir -p "$out"
    session="$out/session.json"
    bytes_sent >/dev/null  # counts from here
    delays=""
    rc_kill=""
    for k in $(seq "$kills"); do
      if [ "$k" -eq 1 ]; then cmd="$(tool_cmd "$tool" "$out" "$session")"; else cmd="$(tool_cmd "$tool-resume" "$out" "$session")"; fi
      d="$(kill_delay)"
      (cd "$out" && exec $cmd >>"$out/tool.log" 2>&1) &
      child=$!
      sleep "$d"
      if kill -9 "$child" 2>/dev/null; then rc_kill+="k"; else rc_kill+="e"; fi  # e: it had already ended
      wait "$child" 2>/dev/null || true
      child=""
      delays+="${delays:+,}$d"
    done
    set +e
    (cd "$out" && exec $(tool_cmd "$tool-resume" "$out" "$session") >>"$out/tool.log" 2>&1)
    rc=$?
    set -e
    sent="$(bytes_sent)"
    got="missing"
    if [ -f "$out/file.bin" ]; then
      if [ "$(md5sum "$out/file.bin" | cut -d' ' -f1)" = "$md5" ]; then got="exact"; else got="DIFFERS"; fi
    fi
    ratio="$(awk -v s="$sent" -v f="$size_bytes" 'BEGIN { printf "%.3f", s / f }')"
    echo "$tool $run kill_at=$delays($rc_kill) resume_exit=$rc file=$got sent=$sent ratio=$ratio" | tee -a "$results"
    if [ "$got" != "exact" ] || [ "$rc" -ne 0 ]; then
      sed 's/^/    /' "$out/tool.log" | tail -5
    fi
    rm -rf "$out"
  done
done

echo
printf '%-8s %6s %10s %10s %10s %10s\n' tool exact mean_ratio min max resume_ok
for tool in $tools; do
  grep "^$tool " "$results" | awk -v tool="$tool" '
    { n++; split($7, a, "="); r = a[2]; s += r; if (n == 1 || r < mn) mn = r; if (r > mx) mx = r
      if ($5 == "file=exact") ok++; if ($4 == "resume_exit=0") rok++ }
    END { printf "%-8s %3d/%-3d %10.3f %10.3f %10.3f %6d/%d\n", tool, ok, n, s / n, mn, mx, rok, n }'
done
