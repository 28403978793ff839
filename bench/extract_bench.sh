#!/usr/bin/env bash
# extract_bench.sh [CORPUS_DIR]
#
# `sfs extract` of the corpus tree stored in an archive (method none) against
# `tar xf` of the same tree in a plain tar, side by side in one run; also the
# system calls per extracted file of both (strace -c). Prints wall times and
# the ratio ours / theirs (best of ROUNDS, default 3).
#
# The corpus is built with make-corpus.sh when CORPUS_DIR has none (default
# /tmp/sfs-corpus). BUILD_DIR: Release build folder (default build-bench).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus=${1:-/tmp/sfs-corpus}
need_tools "tar strace" tar strace

ensure_corpus "$corpus"
tree=$corpus/tree

build_release sfs-cli

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=$(find "$tree" -type f | wc -l)

"$sfs" create "$work/a.sfs" --method none >/dev/null
"$sfs" --no-sync add --skip-existing "$work/a.sfs" "$tree" >/dev/null
tar -cf "$work/t.tar" -C "$corpus" tree
cat "$work/a.sfs" "$work/t.tar" >/dev/null  # warm the page cache

# Alternating, so that both see the same state of a shared machine.
ours="" theirs=""
for ((i = 0; i < rounds; i++)); do
  rm -rf "$work/x1" "$work/x2"
  mkdir "$work/x1" "$work/x2"
  t0=$(now); "$sfs" extract "$work/a.sfs" -C "$work/x1" >/dev/null; ours=$(best "$ours" "$(elapsed "$t0" "$(now)")")
  t0=$(now); tar -xf "$work/t.tar" -C "$work/x2"; theirs=$(best "$theirs" "$(elapsed "$t0" "$(now)")")
done
# Same bytes out. Names inside an archive compare without case, so of disk
# names that differ only in case one stays: only those may be missing.
diff -r "$work/x1/tree" "$work/x2/tree" >"$work/diff.txt" || true
if grep -v '^Only in' "$work/diff.txt" | grep -q .; then
  echo "extracted trees differ" >&2
  exit 1
fi

calls() {  # strace summary file -> system calls in all
  awk '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ {s += $4} END {print s + 0}' "$1"
}
rm -rf "$work/x1" "$work/x2"; mkdir "$work/x1" "$work/x2"
strace -f -c -o "$work/ours.txt" "$sfs" extract "$work/a.sfs" -C "$work/x1" >/dev/null
strace -f -c -o "$work/theirs.txt" tar -xf "$work/t.tar" -C "$work/x2"

printf '%-40s %9s %9s %7s\n' "work ($files files)" "ours s" "theirs s" "ratio"
printf '%-40s %9s %9s %7s\n' "sfs extract (stored) vs tar xf" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
awk -v o="$(calls "$work/ours.txt")" -v t="$(calls "$work/theirs.txt")" -v f="$files" \
  'BEGIN {printf "system calls per file: ours %.1f, tar %.1f\n", o / f, t / f}'
for s in openat mkdirat mkdir; do
  awk -v s=$s -v f="$files" '$NF == s {printf "  %s per file: ours %.2f (errors %d)\n", s, $4 / f, $5}' "$work/ours.txt"
done
