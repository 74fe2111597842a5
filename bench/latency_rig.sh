#!/usr/bin/env bash
# The latency rig: a server and a client 50 ms apart on one machine.
#
# This kernel has no netem, so the delay comes from user space: two network namespaces made
# here, one tap device in each, joined through a vde_switch hub (in the server's namespace)
# and a wirefilter (in the client's) that holds every frame 25 ms each way. The server's tap
# has 10.77.0.1/24, the client's 10.77.0.2/24; loopback is up in both; nothing else is
# configured and nothing leaves the two namespaces. Everything is removed again on exit.
#
# Run as root (namespaces, taps). Tools: vde_switch, wirefilter (scripts/setup-deps.sh --bench).
# The switch and the filter run at a raised priority (nice -10), so that a loaded machine
# delays frames less than the 25 ms asked for adds; RIG_CPUS (a taskset list) pins them.
#
# As a command:
#   bench/latency_rig.sh run SERVER_CMD... -- CLIENT_CMD...
#       starts SERVER_CMD in the server's namespace (in the background), runs CLIENT_CMD in the
#       client's, then stops the server and tears the rig down; exits with CLIENT_CMD's status.
#       Without a server part (`run -- CLIENT_CMD...`) only the client runs.
#   bench/latency_rig.sh ping [COUNT]
#       sets the rig up and prints the client's ping to the server (the round trip it adds).
#   bench/latency_rig.sh clean
#       removes rigs left behind by a killed run (those whose owner process is gone).
#
# Sourced (for benches that start a server once and run many clients):
#   source bench/latency_rig.sh
#   rig_up [DELAY_MS]      sets up (DELAY_MS each way, default 25 or $RIG_DELAY_MS) and chains
#                          rig_down into the EXIT trap set so far; set a later EXIT trap of your
#                          own and call rig_down from it
#   rig_server CMD...      runs CMD in the server's namespace (add & to leave it running;
#                          rig_down kills every process still in the namespace)
#   rig_client CMD...      runs CMD in the client's namespace
#   rig_rtt [COUNT]        median ping round trip client -> server in ms (run it under load
#                          as well before trusting a figure)
#   rig_down               tears everything down (safe to call twice)
# Variables after rig_up: RIG_SERVER_IP=10.77.0.1, RIG_CLIENT_IP=10.77.0.2, RIG_SERVER_NS,
# RIG_CLIENT_NS (the namespace names, for `ip netns exec`).

RIG_SERVER_IP=10.77.0.1
RIG_CLIENT_IP=10.77.0.2
rig__prefix=tavre-rig-
rig__up=0

rig__die() { echo "latency_rig: $*" >&2; return 1; }

rig__check_tools() {
  local t
  for t in ip vde_switch wirefilter; do
    command -v "$t" >/dev/null || rig__die "$t missing (scripts/setup-deps.sh --bench)" || return 1
  done
  [ "$(id -u)" -eq 0 ] || rig__die "needs root (network namespaces, tap devices)" || return 1
}

# Waits until device $2 exists in namespace $1.
rig__wait_dev() {
  local _
  for _ in $(seq 100); do
    ip -n "$1" link show "$2" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  rig__die "tap $2 did not appear in $1"
}

# Runs the rig's own daemons: raised priority, pinned when RIG_CPUS says so.
rig__daemon() {
  local ns="$1"
  shift
  local pin=()
  [ -n "${RIG_CPUS:-}" ] && pin=(taskset -c "$RIG_CPUS")
  ip netns exec "$ns" nice -n -10 "${pin[@]}" "$@"
}

rig_up() {
  local delay="${1:-${RIG_DELAY_MS:-25}}" prev
  rig__check_tools || return 1
  [ "$rig__up" -eq 1 ] && return 0
  local id="$$"
  RIG_SERVER_NS="${rig__prefix}${id}-s"
  RIG_CLIENT_NS="${rig__prefix}${id}-c"
  rig__dir="$(mktemp -d "${TMPDIR:-/tmp}/tavre-rig-XXXXXX")"
  rig__up=1
  prev="$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")"
  # shellcheck disable=SC2064
  trap "rig_down; $prev" EXIT
  ip netns add "$RIG_SERVER_NS" && ip netns add "$RIG_CLIENT_NS" || { rig_down; return 1; }
  ip -n "$RIG_SERVER_NS" link set lo up
  ip -n "$RIG_CLIENT_NS" link set lo up
  # Tap names are per namespace, so the same short names serve every rig.
  rig__daemon "$RIG_SERVER_NS" vde_switch --daemon --hub --tap rig0 --sock "$rig__dir/sw" \
      --pidfile "$rig__dir/switch.pid" >/dev/null 2>"$rig__dir/switch.log" || { rig_down; return 1; }
  rig__wait_dev "$RIG_SERVER_NS" rig0 || { rig_down; return 1; }
  rig__daemon "$RIG_CLIENT_NS" wirefilter -v "$rig__dir/sw:tap://rig0" -d "$delay" --daemon \
      --pidfile "$rig__dir/wirefilter.pid" >/dev/null 2>"$rig__dir/wirefilter.log" \
      || { rig_down; return 1; }
  rig__wait_dev "$RIG_CLIENT_NS" rig0 || { rig_down; return 1; }
  ip -n "$RIG_SERVER_NS" addr add "$RIG_SERVER_IP/24" dev rig0
  ip -n "$RIG_CLIENT_NS" addr add "$RIG_CLIENT_IP/24" dev rig0
  ip -n "$RIG_SERVER_NS" link set rig0 up
  ip -n "$RIG_CLIENT_NS" link set rig0 up
  local _
  for _ in $(seq 50); do
    ip netns exec "$RIG_CLIENT_NS" ping -c 1 -W 1 "$RIG_SERVER_IP" >/dev/null 2>&1 && return 0
  done
  rig__die "no answer from $RIG_SERVER_IP across the rig"
  rig_down
  return 1
}

rig_server() { ip netns exec "$RIG_SERVER_NS" "$@"; }
rig_client() { ip netns exec "$RIG_CLIENT_NS" "$@"; }

rig_rtt() {
  local count="${1:-10}"
  rig_client ping -n -q -c "$count" -i 0.2 "$RIG_SERVER_IP" 2>/dev/null \
    | sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

rig__kill_ns() {
  local ns="$1" pid
  ip netns list 2>/dev/null | grep -q "^$ns\\b" || return 0
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  sleep 0.1
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}

rig_down() {
  [ "$rig__up" -eq 1 ] || return 0
  rig__up=0
  local f
  for f in "$rig__dir/wirefilter.pid" "$rig__dir/switch.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
  rig__kill_ns "$RIG_CLIENT_NS"
  rig__kill_ns "$RIG_SERVER_NS"
  rm -rf "$rig__dir"
}

rig_clean_stale() {
  local ns owner
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$rig__prefix"); do
    owner="${ns#"$rig__prefix"}"
    owner="${owner%-*}"
    kill -0 "$owner" 2>/dev/null && continue
    rig__kill_ns "$ns"
  done
}

rig__main() {
  set -uo pipefail
  case "${1:-}" in
    run)
      shift
      local server=() client=() seen=0 a spid=""
      for a in "$@"; do
        if [ "$seen" -eq 0 ] && [ "$a" = "--" ]; then seen=1; continue; fi
        if [ "$seen" -eq 0 ]; then server+=("$a"); else client+=("$a"); fi
      done
      [ "${#client[@]}" -gt 0 ] || { echo "usage: $0 run [SERVER_CMD...] -- CLIENT_CMD..." >&2; exit 2; }
      rig_up || exit 1
      export RIG_SERVER_IP RIG_CLIENT_IP
      if [ "${#server[@]}" -gt 0 ]; then
        rig_server "${server[@]}" &
        spid=$!
      fi
      rig_client "${client[@]}"
      local rc=$?
      [ -n "$spid" ] && { kill "$spid" 2>/dev/null; wait "$spid" 2>/dev/null; }
      exit "$rc"
      ;;
    ping)
      rig_up || exit 1
      rig_client ping -n -c "${2:-5}" -i 0.2 "$RIG_SERVER_IP"
      ;;
    clean) rig_clean_stale ;;
    *)
      echo "usage: $0 run [SERVER_CMD...] -- CLIENT_CMD... | ping [COUNT] | clean" >&2
      exit 2
      ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  rig__main "$@"
fi
