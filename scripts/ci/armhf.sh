#!/usr/bin/env bash
# The whole suite built for 32-bit ARM (preset armhf) and run under qemu-arm: every test program,
# and every program a test starts, runs through the build's emulator (no binfmt). ARM differs
# from x86 where bugs hide: char is unsigned, 64-bit integers are 8-aligned, long double is
# double. The tests' waits hold under emulation on a loaded 2-core machine as they are.
source "$(dirname "$0")/lib.sh"
build armhf
for program in build/armhf/platform/narvo/libnarvo.so build/armhf/src/libvorlu.so \
               build/armhf/tools/vorlu-diagd build/armhf/tests/runtime/narvo_connection_test; do
  [ "$(machine "$program")" = arm ] || { echo "armhf: $program is not built for ARM"; exit 1; }
done
echo "--- armhf: ctest under $(runner armhf)"
ctest --preset armhf -j "$jobs" --timeout 300
count=$(ctest --preset armhf -N | sed -n 's/^Total Tests: //p')
echo "=== armhf: $count tests under qemu-arm passed in $(elapsed) s"
