#!/usr/bin/env bash
# Sets up, builds and runs every test. Network tests talk only to loopback; where the
# machine allows it they run in a private network namespace so nothing leaves the host.
# Options: --sanitize address|thread (a separate build folder), --no-setup.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --no-setup) setup=0; shift ;;
    *) echo "usage: $0 [--sanitize address|thread] [--no-setup]" >&2; exit 2 ;;
  esac
done

[ $setup -eq 1 ] && scripts/setup-deps.sh && scripts/setup-webclients.sh

build=build
[ -n "$sanitize" ] && build="build-$sanitize"
jobs=$(nproc)
# Warnings are errors here: CI runs this script.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRE_SANITIZE="$sanitize" -DTAVRE_WERROR=ON \
  -DTAVRE_PYTHON=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Races the thread sanitizer cannot see through in uninstrumented system libraries.
[ "$sanitize" = thread ] && export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp ${TSAN_OPTIONS:-}"
export TAVRE_PING_PRIMARY=127.0.0.1
export TAVRE_PING_SECONDARY=127.0.0.2
# Every test server is on loopback: never route it through a configured proxy.
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
ctest_cmd=(ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300)

# Inside a fresh network namespace only loopback exists; bring it up first.
in_private_net() {
  # shellcheck disable=SC2016
  "$@" sh -c 'ip link set lo up && sysctl -q -w net.ipv4.ping_group_range="0 2147483647" 2>/dev/null; exec "$@"' _ "${ctest_cmd[@]}"
}
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  echo "Running tests in a private network namespace"
  in_private_net unshare -n
elif unshare -rn true 2>/dev/null; then
  echo "Running tests in a private network namespace (user namespace)"
  in_private_net unshare -rn
else
  echo "No private network namespace here; tests use loopback only"
  "${ctest_cmd[@]}"
fi
