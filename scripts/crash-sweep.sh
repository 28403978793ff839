#!/usr/bin/env bash
# Power loss at every event of every crash scenario (not a sample), more
# torn-write images per point, a write error at every write and a finer
# full-disk sweep. Takes far longer than the normal test run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DSFS_SANITIZE=ON >/dev/null
cmake --build "$build" --target sfs_tests tools_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SFS_CRASH_SWEEP=full "$build"/tests/sfs_tests --gtest_filter='CrashSweepTest.*' "$@"
# The sfs program itself: killed and starved of disk space at many more points.
SFS_CRASH_SWEEP=full "$build"/tools/sfs/tools_tests --gtest_filter='CliCrashTest.*'
