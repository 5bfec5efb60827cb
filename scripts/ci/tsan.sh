#!/usr/bin/env bash
# The concurrency and cross-process tests under ThreadSanitizer (preset tsan): the runtime's
# connection, registry, connector and cross-process tests, the binding's round trips and entry
# points, the trace library's many-writer tests, the stress flow and the connection fuzz replay.
# VORLU_TSAN_TESTS replaces the name filter (a ctest regular expression).
source "$(dirname "$0")/lib.sh"
filter=${VORLU_TSAN_TESTS:-'^(Connection|Registry|Connector|CrossProcess|RoundTrip|EntryPoints)|Concurrent|ManyThreads|SeveralProcesses|^stress\.|^fuzz_replay\.connection$'}
build tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
echo "--- tsan: ctest -R '$filter'"
ctest --preset tsan -j "$jobs" --timeout 300 -R "$filter"
count=$(ctest --preset tsan -N -R "$filter" | sed -n 's/^Total Tests: //p')
echo "=== tsan: $count concurrency and cross-process tests under TSan, zero reports, in $(elapsed) s"
