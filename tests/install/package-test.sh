#!/usr/bin/env bash
# Builds the Debian package from the build tree (the one build-package.sh
# makes, with Debian's flags), checks its control fields, and unpacks it into
# a scratch root to check what it installs, how it was built and that the
# unpacked tool, library files and desktop files work from there.
#   package-test.sh SOURCE_DIR BUILD_DIR CXX "CXXFLAGS" WITH_WINDOW(0|1)
set -euo pipefail
src=$1 build=$2 with_window=$5
for tool in cpack dpkg-deb dpkg-shlibdeps pkg-config; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# gzip: quicker than the release package's xz, and the contents are the same.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
   -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/sfs_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one sfs_*.deb, got: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = sfs ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
needed=(zlib1g libbz2-1.0 libdeflate0 libstdc++6)
[ "$with_window" = 1 ] && needed+=(libqt6core6 libqt6gui6 libqt6widgets6 fonts-wine)
for p in "${needed[@]}"; do
  grep -qxF "$p" <<<"$depends_names" || fail "Depends lacks $p: $depends"
done
dpkg-deb -I "$deb" shlibs | grep -q "^libsfs 0 sfs" || fail "no shlibs entry for libsfs.so.0"
dpkg-deb -I "$deb" triggers | grep -qx "activate-noawait ldconfig" || fail "no ldconfig trigger"

root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
files=(bin/sfs include/sfs/SingleFileSystem.h share/man/man1/sfs.1.gz share/bash-completion/completions/sfs)
[ "$with_window" = 1 ] && files+=(bin/quillmoor-patch share/man/man1/quillmoor-patch.1.gz
                                  share/applications/quillmoor-patch.desktop share/mime/packages/quillmoor-sfs.xml
                                  share/icons/hicolor/scalable/apps/quillmoor-patch.svg)
for f in "${files[@]}"; do
  [ -e "$usr/$f" ] || fail "not in the package: /usr/$f"
done
lib=$(find "$usr" -name 'libsfs.so.0')
[ -n "$lib" ] || fail "no libsfs.so.0 in the package"
libdir=$(dirname "$lib")
# Nothing outside /usr, and no build paths left in the text files.
[ "$(ls "$root")" = usr ] || fail "files outside /usr: $(ls "$root")"
if grep -rlI --exclude='*.h' -e "$build" -e "$src" "$usr"; then fail "build paths in the package"; fi

# Built with Debian's flags: hardened programs and libraries.
# (readelf's output is kept first: grep -q stopping early would fail the pipe.)
for f in "$usr/bin/sfs" "$lib"; do
  name=${f#"$usr/"}
  elf=$(readelf -h -l -d --dyn-syms -W "$f")
  grep -q 'Type:.*DYN' <<<"$elf" || fail "$name is not position independent"
  grep -q GNU_RELRO <<<"$elf" || fail "$name has no read-only relocations"
  grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$elf" || fail "$name binds late"
  grep -q ' __stack_chk_fail' <<<"$elf" || fail "$name has no stack protector"
  grep -Eq ' __[a-z]+_chk(@|$)' <<<"$elf" || fail "$name has no fortified calls"
done
# Stripped: no debug information in the programs, the shared or the static library.
for f in "$usr/bin/sfs" "$lib" "$libdir/libsfs.a"; do
  if grep -q '\.debug_' <<<"$(readelf -S -W "$f")"; then fail "${f#"$usr/"} has debug information"; fi
done
# The licence and the changes where Debian looks for them.
doc=$usr/share/doc/sfs
cmp -s "$doc/copyright" "$src/LICENSE" || fail "/usr/share/doc/sfs/copyright is not the licence"
gzip -dc "$doc/changelog.gz" | cmp -s - "$src/CHANGELOG.md" || fail "/usr/share/doc/sfs/changelog.gz is not the changes"

# The pkg-config file follows the tree to wherever it is unpacked.
includedir=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=includedir sfs)
[ -f "$includedir/sfs/SingleFileSystem.h" ] || fail "pkg-config includedir is $includedir"

# The packaged tool runs, and the MIME type's magic matches the archives it makes.
"$usr/bin/sfs" create "$work/resources.sfs" >/dev/null || fail "packaged sfs tool"
if [ "$with_window" = 1 ]; then
  magic=$(sed -n 's/.*<match type="string" offset="0" value="\([^"]*\)".*/\1/p' "$usr/share/mime/packages/quillmoor-sfs.xml")
  [ -n "$magic" ] || fail "no magic in the MIME type"
  [ "$(head -c ${#magic} "$work/resources.sfs")" = "$magic" ] || fail "MIME magic '$magic' does not start an archive"
  mime=$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$usr/share/mime/packages/quillmoor-sfs.xml")
  grep -q "^MimeType=.*$mime;" "$usr/share/applications/quillmoor-patch.desktop" || fail "desktop entry lacks $mime"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$usr/share/applications/quillmoor-patch.desktop" || fail "desktop entry"
  fi
fi
# lintian, where it is installed, finds no error.
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" || fail "lintian reports errors"
fi
echo "package: ok ($(basename "$deb"))"
