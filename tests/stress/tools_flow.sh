#!/usr/bin/env bash
# The whole flow of the tools: vorlu-diag against a running vorlu-diagd that serves
# interop.catalog.json, in the folder NARVO_SOCKET_DIR names (run_pair.sh sets it):
#   tools_flow.sh VORLU-DIAG-COMMAND...
# A watcher's observer sees the events of the other clients' tests; a run passes values at the
# edges of their widths and non-ASCII text both ways, and answers a value request of each type,
# an input prompt and a media prompt while the server's test waits for them; a refused start; a
# second client stops a third's test. Every wait is bounded; every process is reaped.
set -uo pipefail
diag=("$@")
if [ ${#diag[@]} -eq 0 ]; then
  echo "usage: $0 VORLU-DIAG-COMMAND..." >&2
  exit 2
fi
out=$(mktemp -d /tmp/vorlu-tools-flow.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$out"
}
trap cleanup EXIT
fail() {
  echo "tools flow: $*"
  for f in "$out"/*.out; do echo "--- $(basename "$f")"; cat "$f"; done
  exit 1
}
# check NAME CODE RC TEXT...: NAME ended with RC, wanted CODE, and its output holds each TEXT.
check() {
  local name=$1 code=$2 rc=$3 text
  shift 3
  [ "$rc" -eq "$code" ] || fail "$name: exit $rc, expected $code"
  for text in "$@"; do
    grep -qF -- "$text" "$out/$name.out" || fail "$name: no \"$text\" in its output"
  done
}
# run NAME CODE TEXTS -- ARGS...: vorlu-diag ARGS to its end (at most 60 s), then check.
run() {
  local name=$1 code=$2 texts=()
  shift 2
  while [ "$1" != "--" ]; do texts+=("$1"); shift; done
  shift
  timeout -k 5 60 "${diag[@]}" "$@" >"$out/$name.out" 2>&1
  check "$name" "$code" $? "${texts[@]}"
}
# wait_for FILE TEXT [TENTHS]: at most TENTHS tenths of a second (200) until FILE holds TEXT.
wait_for() {
  for _ in $(seq 1 "${3:-200}"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A watcher, registered once it sees a test of another client.
"${diag[@]}" watch >"$out/watch.out" 2>&1 &
watcher=$!
pids+=("$watcher")
for _ in $(seq 1 30); do
  run ping 0 "pong" -- run Interop Ping
  wait_for "$out/watch.out" "Interop/Ping" 10 && break
done
grep -qF "Interop/Ping" "$out/watch.out" || fail "the watcher saw no test within 30 runs"

lowest=-2147483648
media="A4,type=plain,width=-210,length=297,weight=80,color=weiß,tab,punches=3,cycle=-1"
run everything 0 \
  "message: Druckkopf prüfen: ÿ é ✓" "value lowest = $lowest" "value highest = \"ÿþ\" / 2147483647" \
  "value progress = -20" "value offset = $lowest" "value label = \"Größe ÿ\"" \
  "message: input \"ja\"" "message: media A4 (plain, -210 x 297, 80)" "ended TESTENDEDREASON_DONE" \
  -- run Interop Everything --flag --int "$lowest" --value "offset=$lowest" \
     --value "label=Größe ÿ" --input ja --media "$media"
run refused 4 "needs the flag set" "STARTTESTRESULT_PRECONDITION_FAILED" \
  -- run Interop Everything --int 1

# One client's test, stopped by a second client.
"${diag[@]}" run Interop Hold >"$out/hold.out" 2>&1 &
holder=$!
pids+=("$holder")
wait_for "$out/hold.out" "holding" || fail "hold: the test did not start within 20 s"
run stop 0 "Interop/Hold stopped" -- stop Interop Hold
for _ in $(seq 1 200); do kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
kill -0 "$holder" 2>/dev/null && fail "hold: the run did not end within 20 s of the stop"
wait "$holder"
check hold 1 $? "Interop/Hold  stopped" "ended TESTENDEDREASON_FAILED"

# The watcher saw the other clients' tests, and leaves on SIGTERM.
wait_for "$out/watch.out" "Interop/Hold  ended TESTENDEDREASON_FAILED" ||
  fail "watch: the stopped test's end did not arrive"
kill -TERM "$watcher"
for _ in $(seq 1 200); do kill -0 "$watcher" 2>/dev/null || break; sleep 0.1; done
kill -0 "$watcher" 2>/dev/null && fail "watch: still running 20 s after SIGTERM"
wait "$watcher"
check watch 0 $? "Interop/Everything  message: Druckkopf prüfen: ÿ é ✓" \
  "Interop/Everything  ended TESTENDEDREASON_DONE" "Interop/Hold  stopped"
pids=()
echo "tools flow: watch, every step and value both ways, a refused start, a stop by another client"
