#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer (preset tsan). Any report fails the test that made
# it, and so the stage. The package checks are left out: they build uninstrumented consumers
# against the installed libraries or with the project inside. VORLU_TSAN_TESTS narrows it to a
# name filter (a ctest regular expression). On a machine with two or fewer usable processors,
# where the runtime does not spin, the runtime, integration, tools and stress tests run again with
# spinning forced on (NARVO_SPIN=1), so that the spinning paths' threads are checked there too.
source "$(dirname "$0")/lib.sh"
build tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
skip='^package\.(find_package_and_pkgconfig|add_subdirectory)$'
if [ -n "${VORLU_TSAN_TESTS:-}" ]; then
  select=(-R "$VORLU_TSAN_TESTS")
else
  select=(-E "$skip")
fi
echo "--- tsan: ctest ${select[*]}"
ctest --preset tsan -j "$jobs" --timeout 300 "${select[@]}"
count=$(ctest --preset tsan -N "${select[@]}" | sed -n 's/^Total Tests: //p')
spun=""
if [ -z "${VORLU_TSAN_TESTS:-}" ] && spin_off_here; then
  echo "--- tsan: runtime, integration, tools, stress tests again, NARVO_SPIN=1 ($(nproc) processors)"
  NARVO_SPIN=1 ctest --preset tsan -j "$jobs" --timeout 300 -R "$runtime_filter"
  spun=", the runtime's again with spinning forced on"
fi
echo "=== tsan: $count tests under TSan$spun, zero reports, in $(elapsed) s"
