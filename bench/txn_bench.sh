#!/usr/bin/env bash
# txn_bench.sh [CORPUS_DIR]
#
# What all-or-nothing changes cost, side by side in one run:
#   - `sfs add` of the corpus tree, stored (one change, synced), against
#     `tar cf` of the same tree synced to disk; the same with --no-sync
#     against plain `tar cf`;
#   - `sfs cat` of the 64 MiB text stored plain, against `cat` of the file;
#   - system calls and syncs per imported file (strace -c), and the peak
#     resident memory of the import (GNU time).
# Prints wall times and the ratios ours / theirs (best of ROUNDS, default 3).
#
# The corpus is built with make-corpus.sh when CORPUS_DIR has none (default
# /tmp/sfs-corpus). BUILD_DIR: Release build folder (default build-bench).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus=${1:-/tmp/sfs-corpus}
need_tools "tar strace time" tar strace /usr/bin/time

ensure_corpus "$corpus"
tree=$corpus/tree
big=$corpus/big/text-64MiB.txt

build_release sfs-cli

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -cf - -C "$corpus" tree big >/dev/null  # warm the page cache
files=$(find "$tree" -type f | wc -l)

new_archive() { rm -f "$work"/a.sfs*; "$sfs" create "$work/a.sfs" --method none; }
tar_sync() { tar -cf "$work/t.tar" -C "$corpus" tree && sync "$work/t.tar"; }

PREP=new_archive timeit add_sync "$sfs" add --skip-existing "$work/a.sfs" "$tree"
PREP="rm -f $work/t.tar" timeit tar_synced tar_sync
PREP=new_archive timeit add_nosync "$sfs" --no-sync add --skip-existing "$work/a.sfs" "$tree"
PREP="rm -f $work/t.tar" timeit tar_plain tar -cf "$work/t.tar" -C "$corpus" tree

new_archive
"$sfs" add "$work/a.sfs" "$big" >/dev/null
PREP= timeit cat_ours "$sfs" cat "$work/a.sfs" text-64MiB.txt
PREP= timeit cat_theirs cat "$big"

# System calls and syncs of one import.
new_archive
strace -f -c -o "$work/strace.txt" "$sfs" add --skip-existing "$work/a.sfs" "$tree" >/dev/null
calls=$(awk '$NF ~ /^(pread64|pwrite64|preadv|pwritev|read|write|fsync|fdatasync|ftruncate|openat|unlink)$/ {s += $4} END {print s}' "$work/strace.txt")
syncs=$(awk '$NF ~ /^(fsync|fdatasync)$/ {s += $4} END {print s + 0}' "$work/strace.txt")
new_archive
/usr/bin/time -f %M -o "$work/rss.txt" "$sfs" add --skip-existing "$work/a.sfs" "$tree" >/dev/null
rss_kib=$(tail -1 "$work/rss.txt")

printf '%-44s %9s %9s %7s\n' "work ($files files)" "ours s" "theirs s" "ratio"
printf '%-44s %9s %9s %7s\n' "add stored, synced vs tar cf + sync" "$add_sync" "$tar_synced" "$(ratio "$add_sync" "$tar_synced")"
printf '%-44s %9s %9s %7s\n' "add stored, --no-sync vs tar cf" "$add_nosync" "$tar_plain" "$(ratio "$add_nosync" "$tar_plain")"
printf '%-44s %9s %9s %7s\n' "cat 64 MiB stored vs cat" "$cat_ours" "$cat_theirs" "$(ratio "$cat_ours" "$cat_theirs")"
awk -v c="$calls" -v s="$syncs" -v f="$files" \
  'BEGIN {printf "system calls per imported file: %.2f (file transfers, opens, truncates); syncs in all: %d\n", c / f, s}'
echo "peak memory of the import: $((rss_kib / 1024)) MiB"
