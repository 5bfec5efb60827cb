#!/usr/bin/env bash
# scripts/deps.sh [--demo]
# Installs what the build, the tests and the tools need on a fresh Debian machine (run as root),
# and builds GoogleTest for 32-bit from the sources Debian ships. With --demo, only what
# scripts/demo.sh builds: the libraries and the tools.
set -euo pipefail
case ${1:-} in
  "") mode=all ;;
  --demo) mode=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

packages=(cmake ninja-build g++ g++-multilib googletest libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config clang libclang-rt-14-dev valgrind
  graphviz openssh-server openssh-client scdoc)
demo_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev scdoc)
if [ "$mode" = demo ]; then packages=("${demo_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages and not root; install them: ${missing[*]}" >&2
    exit 1
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
if [ "$mode" = demo ]; then exit 0; fi

# GoogleTest built with -m32, installed into a prefix of its own.
prefix=${VORLU_M32_PREFIX:-/opt/vorlu-m32}
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "deps: building GoogleTest for 32-bit into $prefix"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32 -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work" >/dev/null
  cmake --install "$work" >/dev/null
fi
