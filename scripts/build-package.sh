#!/usr/bin/env bash
# Builds the Debian package build/deb/package/sfs_VERSION_ARCH.deb from a release
# tree of its own (installed under /usr, with Debian's hardening flags), then
# checks it with lintian where that is installed: an error there fails the build.
#   scripts/build-package.sh [CMAKE_OPTION...]   (CI adds -DSFS_WERROR=ON)
# `ctest --test-dir build/deb` then tests what the tree installs and packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/deb
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF -DSFS_BUILD_BENCH=OFF \
      -DSFS_TEST_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
      -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
      -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" >/dev/null
cmake --build "$build"
rm -rf "$build/package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/package" >/dev/null
deb=$(ls "$build"/package/sfs_*.deb)
echo "$deb"
if command -v lintian >/dev/null; then
  lintian --fail-on error --info --display-info "$deb"
else
  echo "lintian is not installed; the package was not checked"
fi
