# Shared by the comparison scripts (sourced after `set -euo pipefail`): the
# settings every script takes, the corpus, the Release build and the clock.
#   BUILD_DIR: Release build folder (default build-bench); ROUNDS: best of
#   (default 3). Sets root, build, rounds.
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
rounds=${ROUNDS:-3}

# need_tools "PACKAGES" TOOL...: stops with an install hint when a tool is missing.
need_tools() {
  local hint=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $hint)" >&2; exit 1; }
  done
}

# ensure_corpus DIR: builds the benchmark corpus there unless it has one.
ensure_corpus() {
  if [ ! -f "$1/MANIFEST.tsv" ] || [ ! -d "$1/tree" ]; then
    local maker=$root/../shared/bench/make-corpus.sh
    [ -f "$maker" ] || maker=/work/shared/bench/make-corpus.sh
    bash "$maker" "$1" >&2
  fi
}

# build_release TARGET...: configures and builds the Release folder; sets sfs.
build_release() {
  echo "building $build (Release)" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF -DSFS_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
  sfs=$build/tools/sfs/sfs
}

# The shell's own clock where it has one: starting `date` costs milliseconds
# of its own, which would fall inside every interval.
now() {
  if [ -n "${EPOCHREALTIME:-}" ]; then
    printf '%s\n' "${EPOCHREALTIME/,/.}"
  else
    date +%s.%N
  fi
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b < a) ? b : a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# timeit VAR CMD...: best wall time of $rounds runs; PREP runs untimed before each.
timeit() {
  local var=$1 t0 t b="" i
  shift
  for ((i = 0; i < rounds; i++)); do
    eval "${PREP:-true}"
    t0=$(now)
    "$@" >/dev/null
    t=$(elapsed "$t0" "$(now)")
    b=$(best "$b" "$t")
  done
  printf -v "$var" '%s' "$b"
}
