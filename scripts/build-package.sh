#!/usr/bin/env bash
# Builds the release tree and the Debian package build/package/sfs_VERSION_ARCH.deb,
# then checks the package with lintian where it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF -DSFS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
rm -rf build/package
cpack -G DEB --config "$build/CPackConfig.cmake" -B build/package >/dev/null
deb=$(ls build/package/sfs_*.deb)
echo "$deb"
if command -v lintian >/dev/null; then
  lintian --info --display-info "$deb" || true
else
  echo "lintian is not installed; the package was not checked"
fi
