#!/usr/bin/env bash
# Runs a server and a client of the stress peer against each other in a socket folder of their
# own: run_pair.sh SERVER-COMMAND... -- CLIENT-COMMAND...
# The server is stopped with SIGTERM after the client ends and must exit 0 (nothing left
# behind). Every wait is bounded; both processes are reaped.
set -uo pipefail
server=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do server+=("$1"); shift; done
[ $# -gt 0 ] && shift
client=("$@")
if [ ${#server[@]} -eq 0 ] || [ ${#client[@]} -eq 0 ]; then
  echo "usage: $0 SERVER-COMMAND... -- CLIENT-COMMAND..." >&2
  exit 2
fi

dir=$(mktemp -d /tmp/vorlu-pair.XXXXXX)
export NARVO_SOCKET_DIR=$dir/sock
spid=
cleanup() {
  if [ -n "$spid" ] && kill -0 "$spid" 2>/dev/null; then kill -KILL "$spid" 2>/dev/null; wait "$spid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"${server[@]}" >"$dir/server.out" 2>&1 &
spid=$!
for _ in $(seq 1 300); do
  [ -S "$NARVO_SOCKET_DIR/VORLU.sock" ] && break
  kill -0 "$spid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$NARVO_SOCKET_DIR/VORLU.sock" ]; then
  echo "pair: the server did not start listening within 30 s"; cat "$dir/server.out"; exit 1
fi

timeout -k 5 ${PAIR_CLIENT_TIMEOUT:-180} "${client[@]}"
crc=$?

kill -TERM "$spid" 2>/dev/null
src=
for _ in $(seq 1 ${PAIR_SERVER_STOP_TENTHS:-300}); do
  if ! kill -0 "$spid" 2>/dev/null; then wait "$spid"; src=$?; break; fi
  sleep 0.1
done
if [ -z "$src" ]; then
  echo "pair: the server did not stop after SIGTERM; killed"
  kill -KILL "$spid" 2>/dev/null; wait "$spid" 2>/dev/null; src=124
fi
spid=
cat "$dir/server.out"
echo "pair: client exit $crc, server exit $src"
[ "$crc" -eq 0 ] && [ "$src" -eq 0 ]
