#!/usr/bin/env bash
# Builds the library and the threads test with ThreadSanitizer (a build of its
# own: it cannot share one with the AddressSanitizer build of test.sh) and
# runs it. Only the libraries, tests/sfs/ConcurrentReadTest.cpp, the worker
# pool's test and the mount's stream pool with its test are built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSFS_TSAN=ON \
      -DSFS_WERROR=ON -DSFS_BUILD_GUI=OFF -DSFS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tsan_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$build"/tests/tsan_tests
