#!/usr/bin/env bash
# import_bench.sh [CORPUS_DIR]
#
# Imports the corpus tree (CORPUS_DIR/tree) into a new container through
# ImportFiles with method 0 (stored), 1 (zlib level 1) and 7 (bzip2 -2), reads
# every file back through file streams (checked against the tree), and in the
# same run times what a user would otherwise pick over the same bytes:
# zip -0 -r, zip -1 -r, tar | gzip -1 and tar | bzip2 -2, writing and reading
# back. Prints wall times, stored sizes and the ratios ours / theirs.
#
# The corpus is built with make-corpus.sh when CORPUS_DIR has none (default
# /tmp/sfs-corpus; an existing one is reused). Environment: BUILD_DIR (Release
# build folder, default build-bench), ROUNDS (best of, default 1).
# Every output file is flushed to disk before its clock stops (the container
# flushes its part files when it is closed; the others get a sync).
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
rounds=${ROUNDS:-1}
corpus=${1:-/tmp/sfs-corpus}
for tool in zip unzip gzip bzip2 tar; do
  command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

if [ ! -f "$corpus/MANIFEST.tsv" ] || [ ! -d "$corpus/tree" ]; then
  maker=$root/../shared/bench/make-corpus.sh
  [ -f "$maker" ] || maker=/work/shared/bench/make-corpus.sh
  bash "$maker" "$corpus" >&2
fi
tree=$corpus/tree

echo "building $build (Release)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF -DSFS_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target import_bench >/dev/null
bench=$build/bench/import_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Warm the page cache so every contender reads the tree from memory.
tar -cf - -C "$corpus" tree >/dev/null
tree_files=$(find "$tree" -type f | wc -l)
tree_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
# Names inside a container compare without case: of disk names that differ only
# in case, one file stays.
tree_names=$(find "$tree" -type f -printf '%P\n' | tr 'A-Z' 'a-z' | sort -u | wc -l)
echo "tree: $tree_files files, $tree_bytes bytes" >&2

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b < a) ? b : a}'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# ours METHOD: sets ours_write, ours_read, ours_bytes (best of $rounds)
ours() {
  local method=$1 out t w="" r=""
  for ((i = 0; i < rounds; i++)); do
    rm -f "$work"/c.sfs*
    local t0; t0=$(now)
    out=$("$bench" --import "$tree" "$work/c.sfs" "$method")
    t=$(elapsed "$t0" "$(now)")
    w=$(best "$w" "$t")
    ours_bytes=$(echo "$out" | field stored_bytes)
    # The driver's own clock: opening, walking and reading, without its check against the tree.
    out=$("$bench" --read "$work/c.sfs" "$tree") || { echo "read back of method $method differs: $out" >&2; exit 1; }
    r=$(best "$r" "$(echo "$out" | field seconds)")
    [ "$(echo "$out" | field files)" -eq "$tree_names" ] || { echo "read back: not every file: $out" >&2; exit 1; }
  done
  ours_write=$w ours_read=$r
  echo "method $method: import ${w}s, read ${r}s, $ours_bytes bytes ($(echo "$out" | field files) files read)" >&2
}

# theirs NAME WRITE_CMD READ_CMD OUTPUT: sets their_write, their_read, their_bytes
theirs() {
  local name=$1 write=$2 read=$3 output=$4 t w="" r=""
  for ((i = 0; i < rounds; i++)); do
    rm -f "$output"
    local t0; t0=$(now)
    (cd "$corpus" && eval "$write") && sync "$output"
    t=$(elapsed "$t0" "$(now)")
    w=$(best "$w" "$t")
    t0=$(now)
    (cd "$work" && eval "$read") >/dev/null
    t=$(elapsed "$t0" "$(now)")
    r=$(best "$r" "$t")
  done
  their_write=$w their_read=$r their_bytes=$(stat -c %s "$output")
  echo "$name: write ${w}s, read ${r}s, $their_bytes bytes" >&2
}

rows=()
row() {  # label
  rows+=("$(awk -v l="$1" -v ow="$ours_write" -v tw="$their_write" -v orr="$ours_read" -v tr="$their_read" \
    -v ob="$ours_bytes" -v tb="$their_bytes" -v n="$tree_bytes" 'BEGIN {
      printf "%-28s %8.2f %8.2f %6.2f | %7.2f %7.2f %6.2f | %11d %11d %5.3f %5.3f", l, ow, tw, ow / tw,
        orr, tr, orr / tr, ob, tb, ob / tb, ob / n }')")
}

ours 0
theirs "zip -0 -r" "zip -q -0 -r '$work/t.zip' tree" "unzip -p t.zip" "$work/t.zip"
row "m0 stored / zip -0"

ours 1
theirs "zip -1 -r" "zip -q -1 -r '$work/t.zip' tree" "unzip -p t.zip" "$work/t.zip"
row "m1 zlib-1 / zip -1"
theirs "tar | gzip -1" "tar -cf - tree | gzip -1 > '$work/t.tar.gz'" "gzip -dc t.tar.gz" "$work/t.tar.gz"
row "m1 zlib-1 / tar|gzip -1"

ours 7
theirs "tar | bzip2 -2" "tar -cf - tree | bzip2 -2 > '$work/t.tar.bz2'" "bzip2 -dc t.tar.bz2" "$work/t.tar.bz2"
row "m7 bzip2-2 / tar|bzip2 -2"

echo
echo "corpus tree: $tree_files files, $tree_bytes bytes; wall seconds, best of $rounds"
printf '%-28s %8s %8s %6s | %7s %7s %6s | %11s %11s %5s %5s\n' "ours / theirs" "write" "write" "ratio" \
  "read" "read" "ratio" "bytes" "bytes" "ratio" "of in"
for r in "${rows[@]}"; do echo "$r"; done
