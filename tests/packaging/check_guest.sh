#!/usr/bin/env bash
# check_guest.sh SOURCE GENERATOR COMPILER TOOLCHAIN [EMULATOR...]
# Configures tests/packaging/guest, a consumer that adds the project with add_subdirectory (its
# CMakeLists checks the settings and options), builds only its program and with it the
# project's libraries, runs the program, and checks that the libraries built there export only
# their headers' API (their visibility must not depend on settings of the project's own build)
# and were compiled without -Werror. TOOLCHAIN is the build's toolchain file, or empty; a cross
# build's program runs under EMULATOR.
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 SOURCE GENERATOR COMPILER TOOLCHAIN [EMULATOR...]" >&2
  exit 2
fi
source=$1 generator=$2 cxx=$3 toolchain=$4
run=("${@:5}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

args=(-S "$source/tests/packaging/guest" -B "$work" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx"
      -DVORLU_SOURCE_DIR="$source" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring the consumer"; }
cmake --build "$work" --target guest --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the consumer"; }
"${run[@]}" "$work/guest" >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "the consumer's program failed"; }
grep -q "round trip ok" "$work/out.txt" || { cat "$work/out.txt"; fail "the consumer's program did not round-trip"; }

! grep -q -- "-Werror" "$work/compile_commands.json" || fail "the project's code was compiled with -Werror"
# Unoptimised, clang exports the standard library's operator templates instantiated over the
# runtime's internal types (its std namespace has default visibility, which clang lets win over
# the types' hidden one), so a clang guest's exports are not the headers' API alone; the
# project's own builds, optimised, are checked by package.exports.* with either compiler.
if "$cxx" --version | grep -q clang; then
  echo "exports of a guest build compiled by clang: not checked"
else
  "$source/tests/packaging/check_exports.sh" "$work/vorlu/platform/narvo/libnarvo.so" zelk::proglibs::narvo \
    NARVO_API "$source/platform/narvo/include/narvo"
  "$source/tests/packaging/check_exports.sh" "$work/vorlu/src/libvorlu.so" zelk::iface::Vorlu \
    VORLU_API "$source/include/vorlu"
fi
echo "guest build ok"
