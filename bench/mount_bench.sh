#!/usr/bin/env bash
# mount_bench.sh [CORPUS_DIR]
#
# Reading through `sfs mount` against the sfs tool itself, side by side in one run:
#   - `cat` of the 64 MiB text stored plain, through a read-only mount, against
#     `sfs cat` of the same entry;
#   - `tar cf -` of the mounted corpus tree (piped on: GNU tar skips reading
#     when it writes straight to /dev/null), against `sfs extract` of the tree.
# Both archives are stored (no compression); MOUNT_METHOD=zlib-fast (or any
# method name) stores the tree compressed instead. Every round mounts afresh,
# so the kernel's page cache of the mount starts empty. Prints wall times and
# the ratios sfs-tool / mount as speeds (above 1: the mount is faster); the
# goals are cat >= 0.7 and tar >= 0.5.
#
# The corpus is built with make-corpus.sh when CORPUS_DIR has none (default
# /tmp/sfs-corpus). BUILD_DIR: Release build folder (default build-bench);
# ROUNDS: best of (default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus=${1:-/tmp/sfs-corpus}
method=${MOUNT_METHOD:-none}
need_tools "tar fuse3" tar fusermount3

ensure_corpus "$corpus"

build_release sfs-cli

work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
cleanup() {
  mountpoint -q "$mnt" && fusermount3 -u -z "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives" >&2
"$sfs" create "$work/big.sfs"
(cd "$corpus" && "$sfs" add "$work/big.sfs" big/text-64MiB.txt)
"$sfs" create --method "$method" "$work/tree.sfs"
# Names that differ only in case are one entry inside an archive: the first stays.
(cd "$corpus" && "$sfs" add --skip-existing "$work/tree.sfs" tree)
# Warm the host page cache so both sides read the archives from memory.
cat "$work/big.sfs" "$work/tree.sfs" >/dev/null

mounted() {  # ARCHIVE: mounts read-only in the background
  "$sfs" mount "$1" "$mnt"
}
unmount() {
  fusermount3 -u "$mnt"
  for _ in $(seq 100); do mountpoint -q "$mnt" || return 0; sleep 0.05; done
}

cat_tool="" cat_mount="" tar_mount="" extract_tool=""
for ((i = 0; i < rounds; i++)); do
  t0=$(now); "$sfs" cat "$work/big.sfs" big/text-64MiB.txt >/dev/null; t=$(elapsed "$t0" "$(now)")
  cat_tool=$(best "$cat_tool" "$t")
  mounted "$work/big.sfs"
  t0=$(now); cat "$mnt/big/text-64MiB.txt" >/dev/null; t=$(elapsed "$t0" "$(now)")
  cat_mount=$(best "$cat_mount" "$t")
  cmp -s "$mnt/big/text-64MiB.txt" "$corpus/big/text-64MiB.txt" || { echo "the mount read other bytes" >&2; exit 1; }
  unmount

  rm -rf "$work/out"; mkdir "$work/out"
  t0=$(now); "$sfs" extract "$work/tree.sfs" -C "$work/out"; t=$(elapsed "$t0" "$(now)")
  extract_tool=$(best "$extract_tool" "$t")
  mounted "$work/tree.sfs"
  t0=$(now); tar cf - -C "$mnt" tree | cat >/dev/null; t=$(elapsed "$t0" "$(now)")
  tar_mount=$(best "$tar_mount" "$t")
  unmount
done

files=$(find "$corpus/tree" -type f | wc -l)
echo
echo "64 MiB stored file; corpus tree: $files files, method $method; wall seconds, best of $rounds"
awk -v a="$cat_tool" -v b="$cat_mount" 'BEGIN {printf "%-34s %8.3f %8.3f  speed ratio %.2f (goal >= 0.7)\n", "sfs cat / cat through the mount", a, b, a / b}'
awk -v a="$extract_tool" -v b="$tar_mount" 'BEGIN {printf "%-34s %8.3f %8.3f  speed ratio %.2f (goal >= 0.5)\n", "sfs extract / tar cf - of the mount", a, b, a / b}'
