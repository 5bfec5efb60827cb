#!/usr/bin/env bash
# Builds the libraries and the tools (no tests, benchmark or fuzzers) into build/demo, then tours
# the tools: starts vorlu-diagd on a private socket directory and runs tests through vorlu-diag.
# Leaves no process and no socket behind, also when interrupted. The build uses
# CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the number of processors); the headings are bold only
# on a terminal and without NO_COLOR.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --demo
build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLU_BUILD_TOOLS=ON \
  -DVORLU_BUILD_TESTS=OFF -DVORLU_BUILD_BENCH=OFF -DVORLU_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

bin=$PWD/$build/tools
NARVO_SOCKET_DIR=$(mktemp -d)
export NARVO_SOCKET_DIR
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$NARVO_SOCKET_DIR"
}
trap cleanup EXIT
trap 'echo "demo: interrupted"; exit 130' INT TERM

bold="" plain=""
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() { printf '\n%s== %s%s\n$ %s\n' "$bold" "$1" "$plain" "${*:2}"; }
# Runs vorlu-diag and checks its exit code.
expect() {
  local want=$1 got=0
  shift
  step "$DESCRIPTION" "vorlu-diag $*"
  "$bin/vorlu-diag" "$@" || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "demo: expected exit code $want, got $got" >&2
    exit 1
  fi
  echo "(exit code $got)"
}

step "The simulated tests" "vorlu-diagd --list"
"$bin/vorlu-diagd" --list

"$bin/vorlu-diagd" >"$NARVO_SOCKET_DIR/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 500); do
  [ -S "$NARVO_SOCKET_DIR/VORLU.sock" ] && break
  sleep 0.01
done
[ -S "$NARVO_SOCKET_DIR/VORLU.sock" ] || { cat "$NARVO_SOCKET_DIR/server.log"; exit 1; }
echo
echo "vorlu-diagd serves on $NARVO_SOCKET_DIR/VORLU.sock"

DESCRIPTION="A test that passes, with progress" expect 0 run Printhead NozzleCheck
DESCRIPTION="A test that asks for input, answered by the script" expect 0 run Panel KeyTest --input ok
DESCRIPTION="A test that requests a value, answered" expect 0 run Feeder Calibrate --value tray_offset=3
DESCRIPTION="A test that fails" expect 1 run Fuser HeaterCheck

step "A stop from a second client" "vorlu-diag run Printhead NozzleCheck &  vorlu-diag stop Printhead NozzleCheck"
"$bin/vorlu-diag" run Printhead NozzleCheck >"$NARVO_SOCKET_DIR/stopped.txt" 2>&1 &
runner=$!
pids+=("$runner")
for _ in $(seq 500); do
  grep -q "progress" "$NARVO_SOCKET_DIR/stopped.txt" 2>/dev/null && break
  sleep 0.01
done
"$bin/vorlu-diag" stop Printhead NozzleCheck
got=0
wait "$runner" || got=$?
cat "$NARVO_SOCKET_DIR/stopped.txt"
[ "$got" -eq 1 ] || { echo "demo: the stopped run exited with $got, not 1" >&2; exit 1; }
echo "(the stopped run's exit code: $got)"

DESCRIPTION="An unknown test" expect 4 run Printhead NoSuchTest

step "The server's log, one line per call and event (first lines)" "head server.log"
head -n 12 "$NARVO_SOCKET_DIR/server.log"

step "Stopping the server" "kill -TERM <vorlu-diagd>"
kill -TERM "${pids[0]}"
wait "${pids[0]}"
tail -n 2 "$NARVO_SOCKET_DIR/server.log"
[ ! -e "$NARVO_SOCKET_DIR/VORLU.sock" ] || { echo "demo: the socket is still there" >&2; exit 1; }
pids=()
echo
echo "demo: done"
