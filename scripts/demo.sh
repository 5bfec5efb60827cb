#!/usr/bin/env bash
# Builds everything and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
tests/packaging/check_package.sh build/default "$PWD"
