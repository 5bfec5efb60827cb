#!/usr/bin/env bash
# The runtime, integration, tools and stress tests once more with the runtime's spinning off
# (NARVO_SPIN=0): every wait then sleeps at once, the path that machines with two or fewer
# usable processors always take. The event loop runs three shards meanwhile
# (NARVO_LOOP_SHARDS=3), as on machines with twelve or more, so that a machine with fewer
# tests that path too. On a machine with two or fewer, where the default run had spinning off,
# they run a third time with spinning forced on (NARVO_SPIN=1), so that its paths are tested
# there too. Uses the default build.
# The filter (runtime_filter, lib.sh) must select every test of tests/runtime, tests/integration
# and tests/tools; the stage checks that before it runs, so that a new suite there cannot be left
# out unnoticed.
source "$(dirname "$0")/lib.sh"
build default
filter=$runtime_filter

list=$(mktemp -d /tmp/vorlu-nospin.XXXXXX)
trap 'rm -rf "$list"' EXIT
# Every test whose working directory is one of the three test folders, and what the filter selects.
ctest --preset default -N -V | awk '
  /^[0-9]+: Working Directory: / { dir = $0; sub(/^[0-9]+: Working Directory: /, "", dir) }
  /^ *Test +#[0-9]+: / { name = $0; sub(/^ *Test +#[0-9]+: /, "", name)
                         if (dir ~ /\/tests\/(runtime|integration|tools)$/) print name }' | sort >"$list/areas"
ctest --preset default -N -R "$filter" | sed -n 's/^ *Test *#[0-9]*: //p' | sort >"$list/selected"
missing=$(comm -23 "$list/areas" "$list/selected")
for t in stress.flow fuzz_replay.connection; do
  grep -qx "$t" "$list/selected" || missing+=$'\n'"$t"
done
missing=$(sed '/^$/d' <<<"$missing")
if [ ! -s "$list/areas" ] || [ -n "$missing" ]; then
  echo "nospin: the filter leaves out these tests; add them to runtime_filter in scripts/ci/lib.sh:"
  sed 's/^/    /' <<<"${missing:-(no test found in tests/runtime, tests/integration or tests/tools)}"
  echo "=== nospin: FAILED: filter out of date, in $(elapsed) s"
  exit 1
fi

export NARVO_LOOP_SHARDS=3
count=$(wc -l <"$list/selected")
usable=$(nproc)
settings="0"
note="spinning would be on here"
if spin_off_here; then
  settings="0 1"
  note="spinning is off here anyway, so forced on as well"
fi
for spin in $settings; do
  echo "--- nospin: NARVO_SPIN=$spin NARVO_LOOP_SHARDS=3 ctest -R '$filter' ($count tests; $usable usable processors, $note)"
  NARVO_SPIN=$spin ctest --preset default -j "$jobs" -R "$filter"
done
echo "=== nospin: $count runtime, integration, tools and stress tests passed with NARVO_SPIN=${settings// / and } and three loop shards, in $(elapsed) s"
