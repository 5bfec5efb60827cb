#!/usr/bin/env bash
# Valgrind's memcheck on both processes of the cross-process flow, and on a short soak client
# with its server: no invalid access, no use of uninitialised values, no definite or indirect
# leak (error exit 99). Uses the default build.
source "$(dirname "$0")/lib.sh"
build default
peer=build/default/tests/stress/vorlu_stress_peer
log=$(mktemp -d /tmp/vorlu-memcheck.XXXXXX)
trap 'rm -rf "$log"' EXIT
vg() {
  local name=$1; shift
  echo valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 \
    --log-file="$log/$name.%p" "$@"
}
status=0
export PAIR_SERVER_STOP_TENTHS=600
for run in "flow" "soak 4 3"; do
  name=${run%% *}
  echo "--- memcheck: server and $run client under valgrind"
  started=$SECONDS
  # shellcheck disable=SC2046
  if ! tests/stress/run_pair.sh $(vg "$name-server" "$peer" serve) -- $(vg "$name-client" "$peer" $run); then
    status=1
  fi
  for f in "$log/$name"-*; do
    summary=$(grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost" "$f" | sed 's/^==[0-9]*== *//' | tr '\n' ';')
    echo "    $(basename "$f"): $summary"
  done
  echo "--- memcheck: $run finished in $((SECONDS - started)) s"
done
if [ "$status" -ne 0 ]; then
  for f in "$log"/*; do grep -q "ERROR SUMMARY: [1-9]" "$f" && cat "$f"; done
  echo "=== memcheck: FAILED in $(elapsed) s"
  exit 1
fi
echo "=== memcheck: 4 processes under memcheck, 0 errors, no leak, in $(elapsed) s"
