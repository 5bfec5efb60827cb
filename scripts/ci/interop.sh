#!/usr/bin/env bash
# 32-bit and 64-bit peers through the whole flow, both ways: a 32-bit client against a 64-bit
# server, then a 64-bit client against a 32-bit server. Builds default and m32 (incremental
# after their own stages).
source "$(dirname "$0")/lib.sh"
build default
build m32
peer64=build/default/tests/stress/vorlu_stress_peer
peer32=build/m32/tests/stress/vorlu_stress_peer
bits() { case $(od -An -tu1 -j4 -N1 "$1" | tr -d ' ') in 1) echo 32;; 2) echo 64;; *) echo "?";; esac; }
[ "$(bits $peer64)" = 64 ] && [ "$(bits $peer32)" = 32 ] || { echo "interop: peers are not 64-bit and 32-bit"; exit 1; }
pairs=0
for way in "64 32" "32 64"; do
  set -- $way
  server=$(eval echo \$peer$1)
  client=$(eval echo \$peer$2)
  echo "--- interop: $2-bit client, $1-bit server: whole flow"
  started=$SECONDS
  tests/stress/run_pair.sh "$server" serve -- "$client" flow
  echo "--- interop: $2-bit client against $1-bit server passed in $((SECONDS - started)) s"
  echo "--- interop: $2-bit soak client (4 threads, 3 s) against $1-bit server"
  tests/stress/run_pair.sh "$server" serve -- "$client" soak 4 3
  pairs=$((pairs + 2))
done
echo "=== interop: $pairs cross-width runs (flow and soak, both ways) passed in $(elapsed) s"
