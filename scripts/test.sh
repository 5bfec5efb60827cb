#!/usr/bin/env bash
# Builds and runs every test: the 64-bit build, then the 32-bit build.
# Set VORLU_PRESETS to run other presets (see CMakePresets.json), e.g. VORLU_PRESETS="default".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
presets=${VORLU_PRESETS:-"default m32"}
for preset in $presets; do
  echo "=== stage $preset: configure, build, test"
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  echo "=== stage $preset: passed in $((SECONDS - start)) s"
done
