#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs the example project against it
# with find_package, and a one-file program with pkg-config.
set -euo pipefail
build=$1 source=$2 toolchain=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/vorlu/vorlu.h include/narvo/narvo.h include/kep/trace.h \
         lib/cmake/vorlu/vorluConfig.cmake lib/cmake/vorlu/vorluConfigVersion.cmake \
         lib/pkgconfig/vorlu.pc; do
  [ -e "$work/prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done

args=(-S "$source/examples/values" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
LD_LIBRARY_PATH="$work/prefix/lib" "$work/example/values" | tee "$work/out.txt"
grep -q "round trip ok" "$work/out.txt"

flags=""
[ -n "$toolchain" ] && flags="-m32"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs vorlu >"$work/pc.txt"
# shellcheck disable=SC2046
c++ -std=c++17 $flags "$source/examples/values/main.cpp" -o "$work/pc-values" $(cat "$work/pc.txt")
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc-values" >/dev/null
echo "package ok"
