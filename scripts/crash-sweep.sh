#!/usr/bin/env bash
# Power loss at every event of every crash scenario (not a sample), more
# torn-write images per point, a write error at every write, a finer
# full-disk sweep, a device failing each sync (once and from then on) and
# each write from then on, and hot journals with every header bit flipped
# and cut at every 512-byte boundary. Takes far longer than the normal test run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/asan
scripts/configure-asan.sh "$build"
cmake --build "$build" --target library_tests tools_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SFS_CRASH_SWEEP=full "$build"/tests/library_tests --gtest_filter='CrashSweepTest.*' "$@"
# The sfs program itself: killed and starved of disk space at many more points.
SFS_CRASH_SWEEP=full "$build"/tools/sfs/tools_tests --gtest_filter='CliCrashTest.*'
