#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and uses it the way another
# program would: each public header on its own, the example program through
# the CMake package and through pkg-config (shared and static library each),
# all on an archive that the installed sfs tool makes.
#   install-test.sh SOURCE_DIR BUILD_DIR CXX "CXXFLAGS" WITH_WINDOW(0|1)
set -euo pipefail
src=$1 build=$2 cxx=$3 flags=$4 with_window=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
read -r -a flag_words <<<"$flags"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The layout.
expected=(bin/sfs include/sfs/SingleFileSystem.h include/sfs/FileStream.h include/sfs/platform/Exception.h
          include/sfs/compression/Compress.h share/man/man1/sfs.1.gz
          share/bash-completion/completions/sfs)
if [ "$with_window" = 1 ]; then
  expected+=(bin/quillmoor-patch share/man/man1/quillmoor-patch.1.gz share/applications/quillmoor-patch.desktop
             share/mime/packages/quillmoor-sfs.xml share/icons/hicolor/scalable/apps/quillmoor-patch.svg)
fi
for f in "${expected[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
lib=$(find "$prefix" -name libsfs.so)
[ -n "$lib" ] || fail "no libsfs.so"
libdir=$(dirname "$lib")
[ -f "$libdir/libsfs.a" ] || fail "no libsfs.a beside libsfs.so"
[ -f "$libdir/cmake/SFS/SFSConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/pkgconfig/sfs.pc" ] || fail "no pkg-config file"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libsfs.so.0 ] || fail "SONAME is '$soname'"
[ -f "$libdir/$soname" ] || fail "no $soname"
# Engine internals stay out of the installed headers.
if grep -rl "SFS_INTERNAL" "$prefix/include"; then fail "a private header was installed"; fi
# Each installed header compiles on its own, in C++17 and without SFS_INTERNAL.
while IFS= read -r header; do
  rel=${header#"$prefix/include/"}
  printf '#include <%s>\n' "$rel" |
    "$cxx" "${flag_words[@]}" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$rel does not compile on its own"
done < <(find "$prefix/include" -type f)

# An archive made by the installed tool: a file in the root, one in a folder.
sfs=$prefix/bin/sfs
mkdir -p "$work/tree/docs"
printf 'first line\nsecond line\n' >"$work/tree/readme.txt"
head -c 100000 /dev/zero | tr '\0' 'x' >"$work/tree/docs/big.txt"
"$sfs" create "$work/a.sfs" --method zlib
(cd "$work/tree" && "$sfs" add "$work/a.sfs" readme.txt docs >/dev/null)
# readme.txt fits one page: compressing cannot save one, so it is stored as it is.
expected_out=$(printf '%s\n' '\readme.txt (23 bytes stored)' '\docs\' '\docs\big.txt (264 bytes stored)' \
                'first line' 'second line')

check_example() {  # NAME PROGRAM
  local out
  out=$("$2" "$work/a.sfs" readme.txt) || fail "$1: example failed"
  [ "$out" = "$expected_out" ] || fail "$1: example printed:
$out
expected:
$expected_out"
  "$2" "$work/a.sfs" 'docs\big.txt' | tail -c 100000 | cmp -s - "$work/tree/docs/big.txt" ||
    fail "$1: docs\\big.txt read back differs"
  # An error raised in the library is caught as the library's exception type.
  local err
  if err=$("$2" "$work/missing.sfs" 2>&1); then fail "$1: missing archive accepted"; fi
  [ "$err" = "sfs-example: File '$work/missing.sfs' not found" ] || fail "$1: error was: $err"
}

# The CMake package, shared then static.
example=$work/example
cmake -S "$src/examples" -B "$example" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null || fail "example: configure"
cmake --build "$example" >/dev/null || fail "example: build (shared)"
readelf -d "$example/sfs-example" | grep -q "NEEDED.*\[libsfs.so.0\]" || fail "example not linked to libsfs.so.0"
check_example "CMake, shared" "$example/sfs-example"
cmake -S "$src/examples" -B "$example" -DSFS_EXAMPLE_STATIC=ON >/dev/null || fail "example: configure (static)"
cmake --build "$example" >/dev/null || fail "example: build (static)"
if readelf -d "$example/sfs-example" | grep -q "libsfs.so"; then fail "static example needs libsfs.so"; fi
check_example "CMake, static" "$example/sfs-example"

# pkg-config.
pc_flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs sfs) || fail "pkg-config"
# shellcheck disable=SC2086
"$cxx" "${flag_words[@]}" -std=c++17 "$src/examples/ListAndRead.cpp" $pc_flags -Wl,-rpath,"$libdir" \
  -o "$work/pc-example" || fail "pkg-config: build"
check_example "pkg-config" "$work/pc-example"
# The static library through pkg-config: libsfs.so beside it must not be taken.
pc_flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs sfs-static) || fail "pkg-config sfs-static"
# shellcheck disable=SC2086
"$cxx" "${flag_words[@]}" -std=c++17 "$src/examples/ListAndRead.cpp" $pc_flags -o "$work/pc-static-example" ||
  fail "pkg-config sfs-static: build"
if readelf -d "$work/pc-static-example" | grep -q "libsfs.so"; then fail "pkg-config sfs-static links libsfs.so"; fi
check_example "pkg-config, static" "$work/pc-static-example"
# The bash completion, run as bash runs it, with the installed tool on PATH.
complete_line() {  # WORD... (the last one is being completed)
  PATH="$prefix/bin:$PATH" bash -c 'source "$1"; shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
    _sfs 2>/dev/null; [ ${#COMPREPLY[@]} = 0 ] || printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/sfs" "$@" | sort | tr '\n' ' '
}
expect_completion() {  # EXPECTED WORD...
  local want=$1 got
  shift
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || fail "completion of '$*': got '$got', expected '$want'"
}
expect_completion "create " sfs cr
expect_completion "zlib zlib-best zlib-fast " sfs create x.sfs --method zl
expect_completion "docs/ readme.txt " sfs cat "$work/a.sfs" ""
expect_completion "docs/big.txt " sfs rm -r "$work/a.sfs" docs/
expect_completion "docs/ " sfs ls --password-file /dev/null "$work/a.sfs" d
expect_completion "" sfs cat "$work/missing.sfs" ""
# Commands and options as the tool's own help lists them.
help_words() { sed -n "/^$1:/,/^\$/p" | grep -E '^  [a-z-]' | awk '{print $1}' | tr ',' '\n' | grep -vx -- -h; }
want=$({ "$sfs" --help | help_words Subcommands; echo --help; } | sort | tr '\n' ' ')
[ "$(complete_line sfs "")" = "$want" ] || fail "completion offers '$(complete_line sfs "")', the help lists '$want'"
for command in create ls info add extract cat rm mkdir check patch; do
  got=$(complete_line sfs "$command" -)
  want=$("$sfs" "$command" --help | help_words Options | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "completion of '$command' options: '$got', help lists '$want'"
done
echo "install: ok"
