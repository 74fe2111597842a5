#!/usr/bin/env bash
# Sets up the Windows cross build on Debian 12: mingw-w64 (posix threads), Wine to run the
# tests, and jsoncpp's Debian source package of the version the Linux build uses, unpacked
# into build-windows-deps/ (not committed). GoogleTest comes from /usr/src/googletest.
# Usage: scripts/setup-windows.sh [folder for the sources, default build-windows-deps]
set -euo pipefail
cd "$(dirname "$0")/.."
deps="${1:-build-windows-deps}"

# The native loopback server of the tests builds from these sources as on Linux.
scripts/setup-deps.sh

need=()
for pkg in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 \
           googletest libjsoncpp-dev dpkg-dev cmake ninja-build; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done

# apt-get source needs source lines: the same suites as the binary ones.
src_list=/etc/apt/sources.list.d/tavre-deb-src.sources
added_src=0
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/tavre-deb-src.list
  fi
  added_src=1
fi
if [ ${#need[@]} -gt 0 ] || [ $added_src -eq 1 ]; then
  apt-get update -q
fi
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# jsoncpp: the very version of the Linux package, built statically into the DLL.
version=$(dpkg-query -W -f='${source:Version}' libjsoncpp-dev)
upstream=${version%-*}
mkdir -p "$deps"
if [ ! -f "$deps/libjsoncpp-$upstream/src/lib_json/json_value.cpp" ]; then
  (cd "$deps" && apt-get source -q "libjsoncpp=$version" >/dev/null)
fi
echo "jsoncpp source: $deps/libjsoncpp-$upstream"
