#!/usr/bin/env bash
# ppm-vs-7z.sh [CORPUS_DIR]
#
# Our PPM coder against 7z's PPM method at the same order and model memory, on the
# same block-sized pieces, in one run: for methods 3, 4 and 6 it cuts the 64 MiB
# text file and the mixed corpus (every file of tree/, in manifest md5 order,
# the first MIXED_MB MiB) into the method's block size, codes every piece as one
# block with both coders (7z: one non-solid archive, one thread, so each piece
# gets a fresh model), and prints speeds (from CPU time), speed ratios and
# compressed sizes.
#
# Without CORPUS_DIR the corpus is built with make-corpus.sh into a temporary
# folder. Environment: BUILD_DIR (Release build folder, default build-ppm-release),
# ROUNDS (best of, default 2), MIXED_MB (default 64), KEEP_WORK=1 keeps the pieces.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-ppm-release}
rounds=${ROUNDS:-2}
mixed_mb=${MIXED_MB:-64}
command -v 7z >/dev/null || { echo "7z is missing (Debian package p7zip-full)" >&2; exit 1; }

work=$(mktemp -d)
[ "${KEEP_WORK:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

corpus=${1:-}
if [ -z "$corpus" ]; then
  maker=$root/../shared/bench/make-corpus.sh
  [ -f "$maker" ] || maker=/work/shared/bench/make-corpus.sh
  corpus=$work/corpus
  bash "$maker" "$corpus" >&2
fi
[ -f "$corpus/big/text-64MiB.txt" ] && [ -f "$corpus/MANIFEST.tsv" ] || { echo "not a corpus: $corpus" >&2; exit 1; }

echo "building $build (Release)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF -DSFS_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target ppm_bench >/dev/null
bench=$build/bench/ppm_bench

# The mixed input: tree/ files in md5 order, which interleaves text, binaries and compressed files.
awk -F'\t' '$3 ~ /^tree\//' "$corpus/MANIFEST.tsv" | sort -t$'\t' -k1,1 | cut -f3 |
  (cd "$corpus" && xargs -d '\n' cat --) 2>/dev/null | head -c $((mixed_mb << 20)) >"$work/mixed.bin" || true

# User + system CPU seconds of a command (its output is dropped): the machines
# are shared, so wall time says more about the neighbours than about the coder.
cpu_seconds() {
  local TIMEFORMAT='%U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || { echo "failed: $*" >&2; exit 1; }
  awk -v u="${t% *}" -v s="${t#* }" 'BEGIN { print u + s }'
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / 1048576 / s }'; }

printf '%-7s %-6s %9s %9s %7s %9s %9s %7s %11s %11s %7s\n' method data 'c ours' 'c 7z' 'c x' 'd ours' 'd 7z' 'd x' 'size ours' 'size 7z' 'size %'
for setting in "3 5 25 1048576" "4 13 50 1572864" "6 3 10 524288"; do
  read -r method order mem block <<<"$setting"
  for data in text mixed; do
    src=$corpus/big/text-64MiB.txt
    [ "$data" = mixed ] && src=$work/mixed.bin
    pieces=$work/pieces-$method-$data
    rm -rf "$pieces" && mkdir -p "$pieces"
    (cd "$pieces" && split -a 4 -d -b "$block" "$src" piece-)
    in_bytes=$(cat "$pieces"/* | wc -c)

    read -r ours_c ours_d ours_size < <("$bench" --pieces "$pieces" "$order" "$mem" "$rounds" |
      sed -E 's/.*out_bytes=([0-9]+) compress_s=([0-9.]+) decompress_s=([0-9.]+).*/\2 \3 \1/')

    best_c=1e30
    best_d=1e30
    for ((r = 0; r < rounds; r++)); do
      rm -f "$work/a.7z"
      c=$(cpu_seconds bash -c "cd '$pieces' && 7z a -t7z -bd -ms=off -mmt=1 -m0=PPMd:o=$order:mem=${mem}m '$work/a.7z' . >/dev/null")
      d=$(cpu_seconds 7z t -bd "$work/a.7z")
      best_c=$(awk -v a="$best_c" -v b="$c" 'BEGIN{print (b<a)?b:a}')
      best_d=$(awk -v a="$best_d" -v b="$d" 'BEGIN{print (b<a)?b:a}')
    done
    size_7z=$(7z l -slt "$work/a.7z" | awk -F' = ' '$1 == "Packed Size" && $2 != "" { s += $2 } END { print s + 0 }')

    printf '%-7s %-6s %9s %9s %7s %9s %9s %7s %11s %11s %7s\n' "$method" "$data" \
      "$(mbps "$in_bytes" "$ours_c")" "$(mbps "$in_bytes" "$best_c")" \
      "$(awk -v a="$best_c" -v b="$ours_c" 'BEGIN{printf "%.2f", a/b}')" \
      "$(mbps "$in_bytes" "$ours_d")" "$(mbps "$in_bytes" "$best_d")" \
      "$(awk -v a="$best_d" -v b="$ours_d" 'BEGIN{printf "%.2f", a/b}')" \
      "$ours_size" "$size_7z" "$(awk -v a="$ours_size" -v b="$size_7z" 'BEGIN{printf "%+.2f", (a/b-1)*100}')"
  done
done
echo "speeds in MiB/s of input per CPU second; c x and d x: our speed / 7z's speed (above 1: ours is faster);" \
     "size %: our total / 7z's packed total - 1" >&2
