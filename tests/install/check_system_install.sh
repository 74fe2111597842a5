#!/usr/bin/env bash
# Configures the sources as a distribution package does (prefix /usr), installs into a
# DESTDIR staging folder and checks what a packager ships: every file under the
# GNUInstallDirs layout (a multiarch libdir on Debian), nothing outside the prefix, no run
# path in tavre-get, tavre.pc and the CMake package resolving into the staging folder, and
# the C++ layer's example building from the pkg-config flags as the host guide says.
#
#   check_system_install.sh BUILD_DIR   (the build whose compilers to use)
set -euo pipefail
outer="$1"
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

cc="$(cache CMAKE_C_COMPILER "$outer")"
cxx="$(cache CMAKE_CXX_COMPILER "$outer")"
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
  -DTAVRE_BUILD_TESTS=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/build" -j4 >/dev/null
stage="$work/stage"
DESTDIR="$stage" cmake --install "$work/build" >/dev/null

libdir="$(cache CMAKE_INSTALL_LIBDIR "$work/build")"
echo "libdir: $libdir"
if [ -f /etc/debian_version ] && [[ "$libdir" != lib/*-linux-* ]]; then
  fail "expected a multiarch libdir on Debian, got $libdir"
fi
usr="$stage/usr"
for f in "$libdir/libtavre.so.1" "$libdir/libtavre.so" "$libdir/pkgconfig/tavre.pc" \
         "$libdir/cmake/tavre/tavreConfig.cmake" "$libdir/cmake/tavre/tavreConfigVersion.cmake" \
         include/tavre/tavre.h include/tavre/tavre_com.h include/tavre/tavre.hpp \
         share/doc/tavre/LICENSE share/doc/tavre/CHANGELOG.md bin/tavre-get \
         share/man/man1/tavre-get.1 share/bash-completion/completions/tavre-get; do
  [ -e "$usr/$f" ] || fail "not installed: /usr/$f"
done
[ "$(ls -A "$stage")" = "usr" ] || fail "installed outside /usr: $(ls -A "$stage")"
if readelf -d "$usr/bin/tavre-get" | grep -Eq 'RPATH|RUNPATH'; then
  fail "tavre-get has a run path under /usr: $(readelf -d "$usr/bin/tavre-get" | grep -E 'RPATH|RUNPATH')"
fi

# pkg-config as a cross or staging build uses it.
pc() { PKG_CONFIG_SYSROOT_DIR="$stage" PKG_CONFIG_LIBDIR="$usr/$libdir/pkgconfig" pkg-config "$@"; }
[ "$(pc --modversion tavre)" = "$(cache CMAKE_PROJECT_VERSION "$work/build")" ] || fail "pc version $(pc --modversion tavre)"
flags="$(pc --cflags --libs tavre)"
echo "pkg-config: $flags"
incdir="" libpath=""
for flag in $flags; do
  case "$flag" in
    -I*) incdir="${flag#-I}" ;;
    -L*) libpath="${flag#-L}" ;;
  esac
done
[ -n "$incdir" ] && [ "$(readlink -f "$incdir")" = "$(readlink -f "$usr/include")" ] || fail "-I is $incdir"
[ -n "$libpath" ] && [ "$(readlink -f "$libpath")" = "$(readlink -f "$usr/$libdir")" ] || fail "-L is $libpath"
"$cxx" -std=c++17 -Wall -Wextra -Werror "$src/tools/examples/easy_host.cpp" $flags -pthread -o "$work/easy_host"
set +e
LD_LIBRARY_PATH="$usr/$libdir" "$work/easy_host" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || fail "easy_host without arguments exited $rc, not 2 (usage)"

# A host that includes tavre.hpp and loads the library with dlopen needs only the headers.
"$cxx" -std=c++17 -Wall -Wextra -Werror "$here/dlopen_host.cpp" $(pc --cflags tavre) -ldl -pthread -o "$work/dlopen_host"
readelf -d "$work/dlopen_host" | grep -q 'libtavre' && fail "dlopen_host links libtavre"
"$work/dlopen_host" "$usr/$libdir/libtavre.so.1" "$work/downloads" || fail "dlopen_host failed"

# find_package from the staging folder: the imported target points into it.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$usr/$libdir" "$work/consumer/consumer" || fail "consumer failed"
readelf -d "$work/consumer/consumer" | grep -q 'libtavre.so.1' || fail "consumer does not link libtavre.so.1"
grep -rq "$libdir/libtavre.so.1" "$usr/$libdir/cmake/tavre/" || fail "CMake package names another library path"
echo "system install check passed"
