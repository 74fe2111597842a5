#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (the Python
# module and its fleet helper included; Node, npm and Chromium for the daemon's client tests).
# As root it runs apt-get; otherwise it prints the command and stops.
#   --bench  also the benchmarks' tools (aria2c, axel, the latency rig's vde_switch and wirefilter)
#   --fuzz   also clang with libFuzzer (the runtime is only a recommendation of clang)
set -euo pipefail

packages=(cmake make g++ pkg-config libjsoncpp-dev libcurl4-openssl-dev libssl-dev libxml2-dev
          libgtest-dev libgmock-dev iproute2 util-linux python3 curl nginx-light
          python3-dev python3-pybind11 python3-pytest python3-distributed python3-pip
          python3-setuptools python3-wheel
          microsocks tinyproxy nghttp2-server libnginx-mod-stream
          libboost-dev chromium nodejs)
# npm comes with some builds of nodejs; Debian's own nodejs needs its npm package.
command -v npm >/dev/null 2>&1 || packages+=(npm)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(aria2 axel time vde-switch vde-wirefilter iputils-ping) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "usage: $0 [--bench] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
