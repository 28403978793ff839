#!/usr/bin/env bash
# Installs what is missing, builds, and starts the patch tool.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
exec scripts/start-patch-tool.sh "$build"
