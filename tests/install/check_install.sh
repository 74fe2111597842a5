#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a host against it through
# find_package(tavre), and checks the pkg-config file points into that prefix.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer"

flags="$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tavre)"
case "$flags" in
  *"$work/prefix/lib/pkgconfig/../../include"*"-ltavre"*) ;;
  *) echo "pkg-config gave: $flags" >&2; exit 1 ;;
esac
# The installed program finds the installed library without LD_LIBRARY_PATH.
if [ -x "$work/prefix/bin/tavre-get" ]; then
  "$work/prefix/bin/tavre-get" --version >/dev/null
fi
echo "install check passed"
