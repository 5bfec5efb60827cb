#!/usr/bin/env bash
# scripts/deps.sh [--demo]
# Installs what the build, the tests and the tools need on a fresh Debian machine (run as root),
# and builds GoogleTest for 32-bit x86 and for 32-bit ARM from the sources Debian ships. With
# --demo, only what scripts/demo.sh builds: the libraries and the tools.
set -euo pipefail
case ${1:-} in
  "") mode=all ;;
  --demo) mode=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

# g++-12-multilib, not g++-multilib: gcc-multilib, which that pulls in, conflicts with the gcc cross
# compilers and only adds the link /usr/include/asm, which cmake/toolchain-m32.cmake provides
# itself.
packages=(cmake ninja-build g++ g++-12-multilib googletest libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config clang libclang-rt-14-dev valgrind
  graphviz openssh-server openssh-client scdoc
  g++-arm-linux-gnueabihf crossbuild-essential-armhf qemu-user)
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

# gtest NAME PREFIX TOOLCHAIN: GoogleTest built with one of cmake/'s toolchain files, installed
# into a prefix of its own. The prefix records the toolchain file it was built with, so that a
# changed toolchain (another compiler, other flags) builds it again.
gtest() {
  local name=$1 prefix=$2 toolchain=$3 work stamp
  stamp=$(sha256sum <"$toolchain")
  if [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] &&
     [ "$(cat "$prefix/share/vorlu-gtest-toolchain" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  echo "deps: building GoogleTest for $name into $prefix"
  work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work" >/dev/null
  cmake --install "$work" >/dev/null
  mkdir -p "$prefix/share"
  echo "$stamp" >"$prefix/share/vorlu-gtest-toolchain"
  rm -rf "$work"
}
cmake_dir=$(cd "$(dirname "$0")/../cmake" && pwd)
gtest 32-bit "${VORLU_M32_PREFIX:-/opt/vorlu-m32}" "$cmake_dir/toolchain-m32.cmake"
gtest armhf "${VORLU_ARMHF_PREFIX:-/opt/vorlu-armhf}" "$cmake_dir/toolchain-armhf.cmake"
