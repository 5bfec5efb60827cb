#!/usr/bin/env bash
# check_package.sh BUILD SOURCE TOOLCHAIN LIBDIR BINDIR CXX CXXFLAGS [EMULATOR...]
# Installs BUILD into a prefix and moves the prefix elsewhere, so that nothing can depend on where
# it was installed; LD_LIBRARY_PATH stays unset throughout. Then checks that every installed
# library and program finds the libraries through a run path relative to itself, runs the
# installed tools, builds the examples, a find_package consumer that asks for an older standard
# and a pkg-config consumer against the prefix, runs them, and runs the example client and server
# against each other and against the tools. LIBDIR and BINDIR are the build's install directories
# (relative to the prefix); TOOLCHAIN is the build's toolchain file, or empty; CXX and CXXFLAGS
# are the build's compiler and flags, which the pkg-config consumer is compiled with; a cross
# build's programs run under EMULATOR.
set -euo pipefail
if [ $# -lt 7 ]; then
  echo "usage: $0 BUILD SOURCE TOOLCHAIN LIBDIR BINDIR CXX CXXFLAGS [EMULATOR...]" >&2
  exit 2
fi
build=$1 source=$2 toolchain=$3 libdir=$4 bindir=$5 cxx=$6
read -r -a cxxflags <<<"$7"
run=("${@:8}")
unset LD_LIBRARY_PATH
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
for f in include/vorlu/vorlu.h include/narvo/narvo.h include/kep/trace.h \
         "$libdir/cmake/vorlu/vorluConfig.cmake" "$libdir/cmake/vorlu/vorluConfigVersion.cmake" \
         "$libdir/pkgconfig/vorlu.pc"; do
  [ -e "$prefix/$f" ] || fail "missing from the install: $f"
done

# Run paths: a library looks in its own directory, a program in the library directory relative
# to its own, and nothing looks anywhere else (a path into the build tree would hide a missing one).
runpath() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p'; }
to_libdir=$(realpath -m --relative-to="$prefix/$bindir" "$prefix/$libdir")
checked=0
for f in "$prefix/$libdir"/lib*.so.* "$prefix/$bindir"/*; do
  if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
  case $f in "$prefix/$bindir"/*) want="\$ORIGIN/$to_libdir" ;; *) want="\$ORIGIN" ;; esac
  got=$(runpath "$f")
  [ "$got" = "$want" ] || fail "${f#"$prefix"/} has run path '${got}', not '$want'"
  checked=$((checked + 1))
done
[ "$checked" -ge 3 ] || fail "found only $checked installed libraries and programs"
echo "run paths of $checked installed files: ok"

# configure_and_build NAME SOURCE-DIR [CMAKE ARGS...]: a consumer project built against the prefix.
configure_and_build() {
  local name=$1 dir=$2
  shift 2
  local args=(-S "$dir" -B "$work/$name" -DCMAKE_PREFIX_PATH="$prefix" "$@")
  [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake "${args[@]}" >"$work/configure-$name.log" 2>&1 || { cat "$work/configure-$name.log"; fail "configuring $name"; }
  cmake --build "$work/$name" >"$work/build-$name.log" 2>&1 || { cat "$work/build-$name.log"; fail "building $name"; }
}
# expect_output TEXT PROGRAM...: runs PROGRAM (at most 10 s), shows its output, which must hold TEXT.
expect_output() {
  local text=$1 out=$work/out.txt rc=0
  shift
  timeout 10 "${run[@]}" "$@" >"$out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { cat "$out"; fail "$* exited with $rc"; }
  sed 's/^/    /' "$out"
  grep -qF -- "$text" "$out" || fail "$* did not print '$text'"
}

# The installed tools, from the moved prefix.
if [ -x "$prefix/$bindir/vorlu-diagd" ]; then
  expect_output "Engine/SelfTest" "$prefix/$bindir/vorlu-diagd" --list
  expect_output "Usage: vorlu-diag" "$prefix/$bindir/vorlu-diag" --help
fi

# The examples with find_package, and a consumer whose own standard is older than the headers
# need: vorlu::vorlu's usage requirement lifts it to C++17.
for example in values client server; do
  configure_and_build "$example" "$source/examples/$example"
done
expect_output "round trip ok" "$work/values/values"
configure_and_build consumer "$source/tests/packaging/consumer" -DVORLU_CONSUMER_SOURCE="$source/examples/values/main.cpp"
expect_output "round trip ok" "$work/consumer/consumer"

# A pkg-config consumer that gives its program a run path to the package's library directory:
# the libraries the package's library needs must then be found through that library's own.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs vorlu)"
pc_libdir=$(pkg-config --variable=libdir vorlu)
"$cxx" -std=c++17 "${cxxflags[@]}" "$source/examples/values/main.cpp" -o "$work/pc-values" "${pc_flags[@]}" \
  -Wl,-rpath,"$pc_libdir"
expect_output "round trip ok" "$work/pc-values"

export NARVO_SOCKET_DIR="$work/sockets"
# start_server PROGRAM...: starts a server in the background and waits (at most 5 s) for its socket.
start_server() {
  "${run[@]}" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 500); do
    [ -S "$NARVO_SOCKET_DIR/VORLU.sock" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.01
  done
  cat "$work/server.log"
  fail "server did not come up: $*"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { cat "$work/server.log"; fail "server exited with $?"; }
  server_pid=""
}

start_server "$work/server/example-server"
expect_output "Example/Hello: ended TESTENDEDREASON_DONE" "$work/client/example-client"
if [ -x "$prefix/$bindir/vorlu-diag" ]; then
  expect_output "ended TESTENDEDREASON_DONE" "$prefix/$bindir/vorlu-diag" run Example Hello
fi
stop_server

if [ -x "$prefix/$bindir/vorlu-diagd" ]; then
  start_server "$prefix/$bindir/vorlu-diagd"
  expect_output "Engine/SelfTest: ended TESTENDEDREASON_DONE" "$work/client/example-client" Engine SelfTest
  stop_server
fi
echo "package ok"
