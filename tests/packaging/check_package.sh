#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs the example project against it
# with find_package, and a one-file program with pkg-config; then builds the example client and
# server the same way and runs them against each other, and against the installed tools.
# check_package.sh BUILD SOURCE [TOOLCHAIN-FILE CXX CXX-FLAGS [EMULATOR...]]: a cross build passes
# its toolchain, compiler and flags, and the emulator its programs run under.
set -euo pipefail
build=$1 source=$2 toolchain=${3:-} cxx=${4:-c++} flags=${5:-}
run=("${@:6}")
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/vorlu/vorlu.h include/narvo/narvo.h include/kep/trace.h \
         lib/cmake/vorlu/vorluConfig.cmake lib/cmake/vorlu/vorluConfigVersion.cmake \
         lib/pkgconfig/vorlu.pc; do
  [ -e "$work/prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done

args=(-S "$source/examples/values" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
LD_LIBRARY_PATH="$work/prefix/lib" "${run[@]}" "$work/example/values" | tee "$work/out.txt"
grep -q "round trip ok" "$work/out.txt"

PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs vorlu >"$work/pc.txt"
# shellcheck disable=SC2046
"$cxx" -std=c++17 $flags "$source/examples/values/main.cpp" -o "$work/pc-values" $(cat "$work/pc.txt")
LD_LIBRARY_PATH="$work/prefix/lib" "${run[@]}" "$work/pc-values" >/dev/null

# The example client and server, each built like any consumer of the package.
for example in client server; do
  args=(-S "$source/examples/$example" -B "$work/$example" -DCMAKE_PREFIX_PATH="$work/prefix")
  [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake "${args[@]}" >"$work/configure-$example.log" 2>&1 || { cat "$work/configure-$example.log"; exit 1; }
  cmake --build "$work/$example" >"$work/build-$example.log" 2>&1 || { cat "$work/build-$example.log"; exit 1; }
done

export NARVO_SOCKET_DIR="$work/sockets" LD_LIBRARY_PATH="$work/prefix/lib"
# Starts a server in the background and waits (at most 5 s) for its socket.
start_server() {
  "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 500); do
    [ -S "$NARVO_SOCKET_DIR/VORLU.sock" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "server did not come up: $*"; cat "$work/server.log"; exit 1
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { echo "server exited with $?"; cat "$work/server.log"; exit 1; }
  server_pid=""
}

start_server "${run[@]}" "$work/server/example-server"
timeout 10 "${run[@]}" "$work/client/example-client" | tee "$work/client.txt"
grep -q "Example/Hello: ended TESTENDEDREASON_DONE" "$work/client.txt"
if [ -x "$work/prefix/bin/vorlu-diag" ]; then
  timeout 10 "${run[@]}" "$work/prefix/bin/vorlu-diag" run Example Hello >"$work/diag.txt"
  grep -q "ended TESTENDEDREASON_DONE" "$work/diag.txt"
fi
stop_server

if [ -x "$work/prefix/bin/vorlu-diagd" ]; then
  start_server "${run[@]}" "$work/prefix/bin/vorlu-diagd"
  timeout 10 "${run[@]}" "$work/client/example-client" Engine SelfTest >"$work/client2.txt"
  grep -q "Engine/SelfTest: ended TESTENDEDREASON_DONE" "$work/client2.txt"
  stop_server
fi
echo "package ok"
