#!/usr/bin/env bash
# Sets up, builds and runs tavre-get's demo: a generated 256 MiB file served on
# 127.0.0.1 inside the program, downloaded through the engine with the live progress
# display, then verified (MD5 and every byte). Nothing outside loopback is contacted.
# Arguments go to tavre-get, for example: scripts/demo.sh -d /some/folder -x 4
# Options of this script: --no-setup (skip installing packages).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--no-setup" ]; then
  shift
else
  scripts/setup-deps.sh
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavre-get

# The engine pings resolvers only when a check fails; keep even that on loopback.
export TAVRE_PING_PRIMARY="${TAVRE_PING_PRIMARY:-127.0.0.1}"
export TAVRE_PING_SECONDARY="${TAVRE_PING_SECONDARY:-127.0.0.2}"
exec build/tools/tavre-get/tavre-get --demo "$@"
