#!/usr/bin/env bash
# Crash and load, on the default build:
#  1. soak: 50 client processes with 4 threads each call the server (every call answered by a
#     callback inside it) while the server is killed with SIGKILL at a random moment and started
#     again. Every call returns (within 2 s, however long the call), no client crashes or hangs,
#     and every client connects again and is served after the restart.
#  2. cycle: 10,000 connect/call/disconnect cycles against one server; its heap, descriptors and
#     resident size after the last cycle stay within a bound of those after the warm-up.
# VORLU_SOAK_CLIENTS, VORLU_SOAK_THREADS, VORLU_SOAK_SECONDS, VORLU_CYCLES change the sizes.
source "$(dirname "$0")/lib.sh"
clients=${VORLU_SOAK_CLIENTS:-50}
threads=${VORLU_SOAK_THREADS:-4}
secs=${VORLU_SOAK_SECONDS:-12}
cycles=${VORLU_CYCLES:-10000}
build default
peer=build/default/tests/stress/vorlu_stress_peer

dir=$(mktemp -d /tmp/vorlu-soak.XXXXXX)
export NARVO_SOCKET_DIR=$dir/sock
server=
pids=()
cleanup() {
  for p in "${pids[@]}" $server; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

start_server() {
  rm -f "$dir/server.ready"
  "$peer" serve >>"$dir/server.out" 2>&1 &
  server=$!
  for _ in $(seq 1 200); do
    [ -S "$NARVO_SOCKET_DIR/VORLU.sock" ] && grep -q "server $server: serving" "$dir/server.out" && return 0
    sleep 0.05
  done
  echo "soak: server did not start"; cat "$dir/server.out"; exit 1
}
stop_server() {
  kill -TERM "$server"
  for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server" 2>/dev/null; then
    echo "soak: server did not stop on SIGTERM"; kill -KILL "$server"; wait "$server"; exit 1
  fi
  wait "$server"
}

echo "--- soak: $clients clients x $threads threads for $secs s; the server is killed once at random"
start_server
for i in $(seq 1 "$clients"); do
  timeout -k 5 $((secs + 45)) "$peer" soak "$threads" "$secs" >"$dir/client$i.out" 2>&1 &
  pids+=($!)
done
# A moment between 2 s in and 4 s before the end, to the millisecond.
kill_ms=$((2000 + RANDOM % ((secs - 6) * 1000)))
sleep "$(printf '%d.%03d' $((kill_ms / 1000)) $((kill_ms % 1000)))"
first=$server
kill -KILL "$server"
wait "$server" 2>/dev/null || true
echo "    server $first killed with SIGKILL at ${kill_ms} ms"
sleep 0.3
start_server
echo "    server $server started again"

failed=0
for i in $(seq 1 "$clients"); do
  if ! wait "${pids[$((i - 1))]}"; then
    failed=$((failed + 1))
    echo "    client $i failed:"; sed 's/^/      /' "$dir/client$i.out" | tail -5
  fi
done
pids=()
stop_server
tail -1 "$dir/server.out" | sed 's/^/    /'

cat "$dir"/client*.out | grep '^soak-client' >"$dir/all" || true
reported=$(wc -l <"$dir/all")
read -r calls returned ok bad maxms minrec minafter < <(awk '
  { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    c += v["calls"]; r += v["returned"]; o += v["ok"]; f += v["failed"]
    if (v["maxms"] > m) m = v["maxms"]
    if (NR == 1 || v["reconnects"] < mr) mr = v["reconnects"]
    if (NR == 1 || v["okAfterReconnect"] < ma) ma = v["okAfterReconnect"] }
  END { print c + 0, r + 0, o + 0, f + 0, m + 0, mr + 0, ma + 0 }' "$dir/all")
echo "    figures: $reported/$clients clients reported; calls made $calls, returned $returned, answered $ok, cut off by the kill $bad"
echo "    slowest call ${maxms} ms; fewest reconnects by a client $minrec; fewest answered calls after reconnecting $minafter"
soak_ok=1
[ "$failed" -eq 0 ] && [ "$reported" -eq "$clients" ] || { echo "    FAIL: clients crashed, hung or failed"; soak_ok=0; }
[ "$calls" -eq "$returned" ] || { echo "    FAIL: calls that never returned"; soak_ok=0; }
[ "$maxms" -le 2000 ] || { echo "    FAIL: a call took ${maxms} ms (bound 2000)"; soak_ok=0; }
[ "$minrec" -ge 1 ] && [ "$minafter" -ge 1 ] || { echo "    FAIL: a client was not served again after the restart"; soak_ok=0; }

echo "--- cycle: $cycles connect/disconnect cycles against one server"
start_server
cycle_ok=1
timeout -k 5 600 "$peer" cycle "$cycles" | sed 's/^/    /'
[ "${PIPESTATUS[0]}" -eq 0 ] || cycle_ok=0
stop_server

if [ "$soak_ok" -ne 1 ] || [ "$cycle_ok" -ne 1 ]; then
  echo "=== soak: FAILED in $(elapsed) s"
  exit 1
fi
echo "=== soak: $clients clients survived a server kill ($calls calls, all returned, slowest ${maxms} ms); $cycles cycles within bounds; in $(elapsed) s"
