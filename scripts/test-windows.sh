#!/usr/bin/env bash
# Builds tavre.dll and its tests with mingw-w64 and runs them under Wine, inside a private
# network namespace (Wine's name look-ups would otherwise reach the real network). The
# network tests talk to a loopback server that runs natively (built here, in
# build-windows-native/, from the same sources), whose address they get from TAVRE_TEST_SERVER.
# Options: --no-setup (skip scripts/setup-windows.sh); arguments after -- go to ctest
# (e.g. -- -R Inet --repeat until-fail:5).
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-setup) setup=0; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--no-setup] [-- ctest arguments]" >&2; exit 2 ;;
  esac
done
[ $setup -eq 1 ] && scripts/setup-windows.sh

build=build-windows
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINE WINESERVER
cmake --preset mingw >/dev/null  # configures $build
# Test discovery runs the test programs: the same private network as the tests.
# Its own mount namespace as well: a name of the tests goes into a private /etc/hosts,
# which Wine's resolver reads (TAVRE_TEST_HOSTS_NAME).
if [ "$(id -u)" -eq 0 ]; then unshare_net=(unshare -n -m); else unshare_net=(unshare -rn -m); fi
export TAVRE_TEST_HOSTS_NAME=tavre-hosts-file.test
run_private() {
  # shellcheck disable=SC2016
  "${unshare_net[@]}" sh -c 'ip link set lo up && sysctl -q -w net.ipv4.ping_group_range="0 2147483647" 2>/dev/null
    hosts=$(mktemp) && { cat /etc/hosts; echo "127.0.0.1 $TAVRE_TEST_HOSTS_NAME"; } >"$hosts" &&
      mount --make-rprivate / && mount --bind "$hosts" /etc/hosts && rm -f "$hosts"
    exec "$@"' _ "$@"
}
run_private cmake --build "$build" -j "$jobs"

# The native loopback server for the network tests: its own small Linux build, so that a
# fresh clone needs nothing else.
native=build-windows-native
mkdir -p "$native"
if ! { cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRE_BUILD_TOOLS=OFF -DTAVRE_BUILD_BENCH=OFF \
         >"$native/build.log" 2>&1 &&
       cmake --build "$native" --target tavre_test_server -j "$jobs" >>"$native/build.log" 2>&1; }; then
  cat "$native/build.log" >&2
  echo "$0: the native test server did not build (scripts/setup-deps.sh installs what it needs)" >&2
  exit 1
fi
server=$native/tests/windows/tavre_test_server

export TAVRE_PING_PRIMARY=127.0.0.1 TAVRE_PING_SECONDARY=127.0.0.2
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
run_private bash -c '
  set -euo pipefail
  server="$1"; build="$2"; jobs="$3"
  # Wine creates sockets in its server process: one left from an earlier run (test
  # discovery ends with one lingering) sits in another network namespace, where the
  # loopback server is out of reach. Start this run'"'"'s own, here.
  stop_wine() { "$WINESERVER" -k 2>/dev/null || true; }
  stop_wine
  "$WINESERVER" -w
  "$WINESERVER" -p
  trap stop_wine EXIT
  # Wine starts its services (services.exe, winedevice, explorer) with the first program
  # and they inherit its output: started here, on /dev/null, they never hold a pipe that
  # ctest waits on.
  "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
  port_file=$(mktemp)
  "$server" "$port_file" </dev/null & pid=$!
  trap "kill $pid 2>/dev/null || true; rm -f $port_file; stop_wine" EXIT
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
  [ -s "$port_file" ] || { echo "the native test server did not start" >&2; exit 1; }
  export TAVRE_TEST_SERVER="127.0.0.1:$(cat "$port_file")"
  # WinINet trusts the system store only: the server'"'"'s test CA goes there first.
  "$WINE" "$build/bin/tavre_trust_test_ca.exe" </dev/null >/dev/null
  shift 3
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
' _ "$server" "$build" "$jobs" "$@"
