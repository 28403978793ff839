#!/usr/bin/env bash
# Configures the AddressSanitizer + UndefinedBehaviorSanitizer build that
# test.sh and crash-sweep.sh share:  scripts/configure-asan.sh BUILD_DIR
# No benchmarks: the tests do not run them. -g1 keeps the line tables that
# sanitizer stack traces print, without the variable descriptions that cost
# compile and link time. Warnings are errors here: this is the project's own check.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
      -DSFS_SANITIZE=ON -DSFS_BUILD_BENCH=OFF -DSFS_WERROR=ON >/dev/null
