#!/usr/bin/env bash
# Peers of different builds through the whole flow, both ways: the 64-bit build against the
# 32-bit x86 build and against the 32-bit ARM build (run under qemu-arm). Each way runs the
# stress peers' flow and a short threaded soak, and the tools' flow (tests/stress/tools_flow.sh).
# Builds default, m32 and armhf (incremental after their own stages).
source "$(dirname "$0")/lib.sh"
build default
build m32
build armhf
declare -A arch=([default]=x86-64 [m32]=i386 [armhf]=arm)
for preset in default m32 armhf; do
  for program in tests/stress/vorlu_stress_peer tools/vorlu-diagd tools/vorlu-diag; do
    got=$(machine "build/$preset/$program")
    [ "$got" = "${arch[$preset]}" ] || { echo "interop: $preset's $program is $got, not ${arch[$preset]}"; exit 1; }
  done
done
catalog=tests/stress/interop.catalog.json
# shellcheck disable=SC2206  # the runner's words are meant to split
pair() {
  local server=$1 client=$2
  local srun=($(runner "$server")) crun=($(runner "$client"))
  local s=build/$server c=build/$client started
  echo "--- interop: $client client, $server server: whole flow"
  started=$SECONDS
  tests/stress/run_pair.sh "${srun[@]}" $s/tests/stress/vorlu_stress_peer serve -- \
    "${crun[@]}" $c/tests/stress/vorlu_stress_peer flow || return 1
  echo "--- interop: $client client, $server server: soak (4 threads, 3 s)"
  tests/stress/run_pair.sh "${srun[@]}" $s/tests/stress/vorlu_stress_peer serve -- \
    "${crun[@]}" $c/tests/stress/vorlu_stress_peer soak 4 3 || return 1
  echo "--- interop: $client vorlu-diag, $server vorlu-diagd: the tools' flow"
  tests/stress/run_pair.sh "${srun[@]}" $s/tools/vorlu-diagd --catalog $catalog -- \
    tests/stress/tools_flow.sh "${crun[@]}" $c/tools/vorlu-diag || return 1
  echo "--- interop: $client client against $server server passed in $((SECONDS - started)) s"
}
runs=0
for way in "default m32" "m32 default" "default armhf" "armhf default"; do
  pair $way || { echo "=== interop: FAILED: server and client: $way, after $(elapsed) s"; exit 1; }
  runs=$((runs + 3))
done
echo "=== interop: $runs cross-build runs (flow, soak and the tools' flow; 64-bit with 32-bit x86 and with ARM, both ways) passed in $(elapsed) s"
