#!/usr/bin/env bash
# scale_bench.sh [CORPUS_DIR]
#
# Cost per entry and per byte at scale, side by side in one run:
#   - `sfs cat` of one small file from archives of 10,000, 100,000 and
#     1,000,000 entries (ENTRIES), with peak memory, against `cat` of the
#     archive (nearly all of it directory pages: what opening must read);
#   - `sfs add` (synced) and `sfs cat` of one stored file of 64 MiB, 1 GiB and
#     MAX_GIB GiB (default 5) against `cp` + sync and `cat` of the same file.
# Prints wall times, ratios ours / theirs, and the cost per entry or MB/s,
# which must stay flat as the size grows (best of ROUNDS, default 3).
#
# Needs about 3 x MAX_GIB GiB free below TMPDIR (checked first); use
# MAX_GIB=1 on a small disk. The file data repeats the corpus's 64 MiB text
# (built with make-corpus.sh when CORPUS_DIR has none; default
# /tmp/sfs-corpus). BUILD_DIR: Release build folder (default build-bench).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus=${1:-/tmp/sfs-corpus}
max_gib=${MAX_GIB:-5}
entries=${ENTRIES:-10000 100000 1000000}
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

if [ ! -f "$corpus/big/text-64MiB.txt" ]; then
  maker=$root/../shared/bench/make-corpus.sh
  [ -f "$maker" ] || maker=/work/shared/bench/make-corpus.sh
  bash "$maker" "$corpus" >&2
fi
text=$corpus/big/text-64MiB.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
need_kib=$((3 * max_gib * 1024 * 1024 + 2 * 1024 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "need $((need_kib / 1024 / 1024)) GiB free in $work, have $((free_kib / 1024 / 1024)) GiB; set MAX_GIB lower" >&2
  exit 1
fi

build_release sfs-cli scale_bench
maker=$build/bench/scale_bench

rows=()
for n in $entries; do
  echo "making an archive of $n entries" >&2
  rm -f "$work"/e.sfs*
  "$maker" --entries "$work/e.sfs" "$n" >&2
  cat "$work/e.sfs" >/dev/null  # warm the page cache
  PREP= timeit ours "$sfs" cat "$work/e.sfs" probe.txt
  PREP= timeit theirs cat "$work/e.sfs"
  /usr/bin/time -f %M -o "$work/rss.txt" "$sfs" cat "$work/e.sfs" probe.txt >/dev/null
  rss=$(($(tail -1 "$work/rss.txt") / 1024))
  mib=$(($(stat -c %s "$work/e.sfs") / 1048576))
  rows+=("$(printf '%-44s %9s %9s %7s   %6.2f us/entry, %d MiB peak' \
    "cat one file, $n entries ($mib MiB) vs cat" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
    "$(awk -v t="$ours" -v n="$n" 'BEGIN {print t * 1e6 / n}')" "$rss")")
done
rm -f "$work"/e.sfs*

mbps() { awk -v t="$1" -v b="$2" 'BEGIN {printf "%.0f MB/s", b / t / 1e6}'; }
sizes="64M 1G"
[ "$max_gib" -gt 1 ] && sizes="$sizes ${max_gib}G"
for size in $sizes; do
  case $size in
    64M) copies=1 ;;
    *) copies=$((${size%G} * 16)) ;;
  esac
  echo "stored file of $size" >&2
  src=$work/big-$size.bin
  for ((c = 0; c < copies; c++)); do cat "$text"; done >"$src"
  bytes=$(stat -c %s "$src")
  PREP='rm -f "$work"/a.sfs*; "$sfs" create "$work/a.sfs" --method none >/dev/null' \
    timeit add "$sfs" add "$work/a.sfs" "$src"
  PREP='rm -f "$work/copy.bin"' timeit cp_sync sh -c "cp '$src' '$work/copy.bin' && sync '$work/copy.bin'"
  rm -f "$work/copy.bin"
  cat "$work/a.sfs" >/dev/null
  PREP= timeit cat_ours "$sfs" cat "$work/a.sfs" "big-$size.bin"
  PREP= timeit cat_theirs cat "$src"
  [ "$("$sfs" cat "$work/a.sfs" "big-$size.bin" | cmp - "$src" && echo same)" = same ] || { echo "read back differs" >&2; exit 1; }
  rows+=("$(printf '%-44s %9s %9s %7s   %s' "add $size stored (synced) vs cp + sync" "$add" "$cp_sync" \
    "$(ratio "$add" "$cp_sync")" "$(mbps "$add" "$bytes")")")
  rows+=("$(printf '%-44s %9s %9s %7s   %s' "cat $size stored vs cat" "$cat_ours" "$cat_theirs" \
    "$(ratio "$cat_ours" "$cat_theirs")" "$(mbps "$cat_ours" "$bytes")")")
  rm -f "$src" "$work"/a.sfs*
done

printf '%-44s %9s %9s %7s\n' "work" "ours s" "theirs s" "ratio"
for r in "${rows[@]}"; do echo "$r"; done
