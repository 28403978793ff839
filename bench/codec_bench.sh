#!/usr/bin/env bash
# codec_bench.sh [CORPUS_DIR]
#
# Compressed work, side by side in one run, whole-process wall time:
#   - `sfs add` of the corpus tree with bzip2-fast against `tar cf - | bzip2 -2`,
#     and with zlib against `zip -r -5`;
#   - `sfs add` of the 64 MiB text with zlib against `gzip -5`, and with ppm
#     against `7zz a -m0=PPMd:o=5:mem=25m`;
#   - `sfs cat` of the 64 MiB text stored with zlib against `gzip -dc`.
# Every written file is synced before its clock stops (sfs syncs its own
# commit). Prints wall times and the ratios ours / theirs (best of ROUNDS,
# default 3). THREADS sets sfs --threads (default: one per processor).
#
# The corpus is built with make-corpus.sh when CORPUS_DIR has none (default
# /tmp/sfs-corpus). BUILD_DIR: Release build folder (default build-bench).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus=${1:-/tmp/sfs-corpus}
need_tools "tar bzip2 gzip zip 7zip" tar bzip2 gzip zip 7zz

ensure_corpus "$corpus"
tree=$corpus/tree
big=$corpus/big/text-64MiB.txt

build_release sfs-cli
threads=()
[ -n "${THREADS:-}" ] && threads=(--threads "$THREADS")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -cf - -C "$corpus" tree big >/dev/null  # warm the page cache

new_archive() { rm -f "$work"/a.sfs*; "$sfs" create "$work/a.sfs" --method "$1" >/dev/null; }
add() { "$sfs" "${threads[@]}" add --skip-existing "$work/a.sfs" "$@"; }
tar_bzip2() { tar -cf - -C "$corpus" tree | bzip2 -2 >"$work/t.tar.bz2" && sync "$work/t.tar.bz2"; }
zip_tree() { (cd "$corpus" && zip -q -r -5 "$work/t.zip" tree) && sync "$work/t.zip"; }
gzip_big() { gzip -5 -c "$big" >"$work/big.gz" && sync "$work/big.gz"; }
ppmd_big() { 7zz a -bd -m0=PPMd:o=5:mem=25m "$work/big.7z" "$big" >/dev/null && sync "$work/big.7z"; }

PREP="new_archive bzip2-fast" timeit ours_bz add "$tree"
PREP="rm -f $work/t.tar.bz2" timeit theirs_bz tar_bzip2
PREP="new_archive zlib" timeit ours_zip add "$tree"
PREP="rm -f $work/t.zip" timeit theirs_zip zip_tree
PREP="new_archive zlib" timeit ours_gz add "$big"
PREP="rm -f $work/big.gz" timeit theirs_gz gzip_big
PREP="new_archive ppm" timeit ours_ppm add "$big"
PREP="rm -f $work/big.7z" timeit theirs_ppm ppmd_big

new_archive zlib
add "$big" >/dev/null
gzip -5 -c "$big" >"$work/big.gz"
PREP= timeit ours_cat "$sfs" "${threads[@]}" cat "$work/a.sfs" text-64MiB.txt
PREP= timeit theirs_cat gzip -dc "$work/big.gz"

printf '%-52s %8s %9s %7s\n' "work (threads: ${THREADS:-$(nproc)})" "ours s" "theirs s" ratio
row() { printf '%-52s %8s %9s %7s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
row "add tree, bzip2-fast vs tar | bzip2 -2" "$ours_bz" "$theirs_bz"
row "add tree, zlib vs zip -r -5" "$ours_zip" "$theirs_zip"
row "add 64 MiB text, zlib vs gzip -5" "$ours_gz" "$theirs_gz"
row "add 64 MiB text, ppm vs 7zz PPMd o=5 mem=25m" "$ours_ppm" "$theirs_ppm"
row "cat 64 MiB text, zlib vs gzip -dc" "$ours_cat" "$theirs_cat"
