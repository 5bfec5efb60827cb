#!/usr/bin/env bash
# Builds and runs every test: the 64-bit build, then the 32-bit build, then the stages of
# scripts/ci/ (sanitizers, the runtime without spinning, 32-bit ARM under emulation, fuzzing,
# interoperation of 64-bit, 32-bit x86 and ARM builds, soak, memcheck, vorlu-diag through a real
# sshd).
# Set VORLU_PRESETS to run other presets (see CMakePresets.json), e.g. VORLU_PRESETS="default".
# Set VORLU_STAGES to run other stages (VORLU_STAGES="" runs none), or VORLU_STAGE=NAME to run
# that one stage alone, without the presets. docs/testing.md describes each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
all_stages="asan tsan nospin armhf fuzz interop soak memcheck ssh"
if [ -n "${VORLU_STAGE:-}" ]; then
  presets=""
  stages=$VORLU_STAGE
else
  presets=${VORLU_PRESETS:-"default m32"}
  stages=${VORLU_STAGES-$all_stages}
fi
for stage in $stages; do
  if [ ! -x "scripts/ci/$stage.sh" ]; then
    echo "unknown stage '$stage' (stages: $all_stages)" >&2
    exit 2
  fi
done

for preset in $presets; do
  echo "=== stage $preset: configure, build, test"
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  echo "=== stage $preset: passed in $((SECONDS - start)) s"
done

# Every stage runs, so that one failure does not hide another; any failure fails the run.
summary=()
failed=0
for stage in $stages; do
  echo "=== stage $stage: scripts/ci/$stage.sh"
  start=$SECONDS
  if "scripts/ci/$stage.sh"; then
    summary+=("$stage: passed in $((SECONDS - start)) s")
  else
    summary+=("$stage: FAILED after $((SECONDS - start)) s")
    failed=$((failed + 1))
  fi
  echo "=== stage $stage: ${summary[-1]#*: }"
done
if [ -n "$stages" ]; then
  echo "=== stages:"
  printf '    %s\n' "${summary[@]}"
fi
[ "$failed" -eq 0 ]
