#!/usr/bin/env bash
# Cross-builds the Windows programs with Debian's mingw-w64 and runs their
# tests under Wine:  scripts/build-windows.sh [--no-test]
#
#   build/windows/deps   bzip2, libdeflate and GoogleTest built for Windows, CLI11's headers
#                        (kept: a rebuild fetches nothing while the versions stand)
#   build/windows/build  the CMake build
#   build/windows/dist   the programs, with no DLL beside them
#
# bzip2 and libdeflate have no Windows packages: their libraries are built from
# Debian's own source packages at the versions the suite ships, fetched with a
# private sources list and apt state in a scratch folder, so that the machine's
# apt configuration is never changed. zlib comes from libz-mingw-w64-dev,
# GoogleTest from /usr/src/googletest (googletest), CLI11 is header-only.
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=1
[ "${1:-}" = --no-test ] && run_tests=0

# Debian 12 (bookworm). Another suite ships other versions: change them here.
bzip2_version=1.0.8-5
libdeflate_version=1.14-1
target=x86_64-w64-mingw32

root=$PWD/build/windows
deps=$root/deps
build=$root/build
dist=$root/dist
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

scripts/install-deps.sh --only cmake ninja-build pkg-config make dpkg-dev g++-mingw-w64-x86-64-posix \
  libz-mingw-w64-dev googletest libcli11-dev wine wine64

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sfs-windows.XXXXXX")
cleanup() {
  # Only the Wine server of our own prefix, which the tests started.
  [ -d "$scratch/wine" ] && WINEPREFIX=$scratch/wine wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The suite and mirror the machine's own sources use.
debian_mirror() {
  local uri
  uri=$(grep -hsoE '(https?|file)://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
          /etc/apt/sources.list.d/*.sources | head -n 1 | tr -d ' ')
  echo "${uri:-http://deb.debian.org/debian}"
}

fetch_sources() {
  local apt=$scratch/apt suite mirror
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(debian_mirror)
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$scratch/src"
  echo "deb-src $mirror $suite main" > "$apt/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -qq update
  if ! (cd "$scratch/src" && apt-get "${opts[@]}" -qq source "bzip2=$bzip2_version" "libdeflate=$libdeflate_version") \
       >"$scratch/source.log" 2>&1; then
    cat "$scratch/source.log" >&2
    echo "cannot fetch bzip2 $bzip2_version and libdeflate $libdeflate_version from Debian's sources" >&2
    exit 1
  fi
}

build_deps() {
  local src=$scratch/src tools=(CC=$target-gcc-posix AR=$target-ar RANLIB=$target-ranlib)
  rm -rf "$deps"
  mkdir -p "$deps/include" "$deps/lib/pkgconfig"
  fetch_sources

  make -s -C "$src/bzip2-${bzip2_version%-*}" "${tools[@]}" CFLAGS="-O2 -Wall" libbz2.a >/dev/null
  cp "$src/bzip2-${bzip2_version%-*}/bzlib.h" "$deps/include/"
  cp "$src/bzip2-${bzip2_version%-*}/libbz2.a" "$deps/lib/"

  local deflate=$src/libdeflate-${libdeflate_version%-*}
  make -s -C "$deflate" "${tools[@]}" libdeflatestatic.lib >/dev/null
  cp "$deflate/libdeflate.h" "$deps/include/"
  cp "$deflate/libdeflatestatic.lib" "$deps/lib/libdeflate.a"
  cat > "$deps/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$deps
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: ${libdeflate_version%-*}
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
EOF

  # CLI11 is headers only: Debian's copy, with its relocatable CMake package.
  cp -r /usr/include/CLI "$deps/include/"
  mkdir -p "$deps/share/cmake"
  cp -r /usr/share/cmake/CLI11 "$deps/share/cmake/"

  cmake -S /usr/src/googletest -B "$scratch/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$scratch/googletest" -j "$jobs" >/dev/null
  cmake --install "$scratch/googletest" >/dev/null
}

# What the cached libraries were built from; a change rebuilds them.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
cli11_version=$(dpkg-query -W -f='${Version}' libcli11-dev)
mingw_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
stamp="bzip2 $bzip2_version, libdeflate $libdeflate_version, googletest $gtest_version, CLI11 $cli11_version,"
stamp+=" mingw-w64 g++ $mingw_version"
if [ "$(cat "$deps/versions.txt" 2>/dev/null)" != "$stamp" ]; then
  echo "building the Windows libraries: $stamp" >&2
  build_deps
  echo "$stamp" > "$deps/versions.txt"
fi

cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DSFS_WINDOWS_DEPS="$deps" -DSFS_BUILD_GUI=OFF -DSFS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

rm -rf "$dist"
mkdir -p "$dist"
find "$build" -name '*.exe' -not -path '*/CMakeFiles/*' -exec cp {} "$dist/" \;
if find "$dist" -name '*.dll' | grep -q .; then echo "a DLL lies beside the programs" >&2; exit 1; fi

[ "$run_tests" = 1 ] || exit 0

# A fresh Wine prefix: no display, no Mono or Gecko prompts, no Wine messages.
export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineboot -i >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
