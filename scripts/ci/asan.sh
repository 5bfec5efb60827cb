#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer with leak checking
# (preset debug-asan). Any report fails the test that made it, and so the stage.
source "$(dirname "$0")/lib.sh"
build debug-asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=report_objects=1
# The package checks build uninstrumented consumers (against the installed libraries, or with the
# project inside), which an instrumented build cannot serve or does not change; they run in the
# default and m32 stages. The export checks (package.exports.*) run here too.
skip='^package\.(find_package_and_pkgconfig|add_subdirectory)$'
echo "--- asan: ctest -E '$skip' (ASAN_OPTIONS=$ASAN_OPTIONS)"
ctest --preset debug-asan -j "$jobs" --timeout 300 -E "$skip"
total=$(ctest --preset debug-asan -N -E "$skip" | sed -n 's/^Total Tests: //p')
echo "=== asan: $total tests under ASan+UBSan+LSan, zero reports, in $(elapsed) s"
