# Shared by the stage scripts: sourced, not run. Puts the shell at the top of the tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
jobs=$(nproc)
stage_start=$SECONDS

# build PRESET: configure (quietly) and build one of CMakePresets.json's presets.
build() {
  echo "--- $1: configure and build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# elapsed: seconds since the stage started.
elapsed() { echo $((SECONDS - stage_start)); }
