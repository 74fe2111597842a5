#!/usr/bin/env bash
# Compiles the engine library with clang's thread-safety analysis
# (-Wthread-safety) and every other warning as an error, in build-thread-safety.
# Compile only: nothing is run.
#
#   scripts/check-thread-safety.sh [--no-setup]
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    *) echo "usage: $0 [--no-setup]" >&2; exit 2 ;;
  esac
done

# clang comes with the fuzzing tools.
[ $setup -eq 1 ] && scripts/setup-deps.sh --fuzz

build=build-thread-safety
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTAVRE_BUILD_TESTS=OFF \
  -DTAVRE_THREAD_SAFETY=ON -DTAVRE_WERROR=ON >/dev/null
# The annotated code is the library's; the tools and tests hold no lock of it.
cmake --build "$build" -j "$(nproc)" --target tavre
echo "thread-safety: no finding"
