#!/usr/bin/env bash
# Page encryption against OpenSSL's AES-256-CBC on 4064-byte buffers, measured
# side by side in one run (both sides report CPU time, so a busy machine
# skews them alike). Goal: enciphering >= 0.7x OpenSSL's CBC encryption,
# deciphering >= 0.5x its CBC decryption.
#
# Usage: bench/crypto-vs-openssl.sh [build-folder]   (default: build/crypto-bench-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/crypto-bench-release}
seconds=${SECONDS_PER_RUN:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSFS_BUILD_TESTS=OFF -DSFS_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target crypto_bench >/dev/null

ours() {  # bytes per second of one benchmark
  "$build/bench/crypto_bench" --benchmark_filter="^$1\$" --benchmark_min_time="$seconds" \
    --benchmark_format=csv 2>/dev/null | awk -F, -v n="\"$1\"" '$1 == n { printf "%.0f\n", $6 }'
}

openssl_rate() {  # bytes per second; openssl prints thousands of bytes per second
  openssl speed -evp aes-256-cbc -bytes 4064 -seconds "$seconds" "$@" 2>/dev/null |
    awk '/^AES-256-CBC/ { v = $2; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

enc=$(ours EncipherPage)
ossl_enc=$(openssl_rate)
dec=$(ours DecipherPage)
ossl_dec=$(openssl_rate -decrypt)
fresh_enc=$(ours EncipherPageFreshKeySetup)
fresh_dec=$(ours DecipherPageFreshKeySetup)

awk -v e="$enc" -v oe="$ossl_enc" -v d="$dec" -v od="$ossl_dec" -v fe="$fresh_enc" -v fd="$fresh_dec" 'BEGIN {
  printf "%-44s %10.1f MB/s\n", "encipher page (cached key setup)", e / 1e6
  printf "%-44s %10.1f MB/s\n", "openssl aes-256-cbc encrypt", oe / 1e6
  printf "%-44s %10.2fx   (goal 0.70x)\n", "ratio", e / oe
  printf "%-44s %10.1f MB/s\n", "decipher page (cached key setup)", d / 1e6
  printf "%-44s %10.1f MB/s\n", "openssl aes-256-cbc decrypt", od / 1e6
  printf "%-44s %10.2fx   (goal 0.50x)\n", "ratio", d / od
  printf "%-44s %10.1f MB/s (%.2fx openssl encrypt)\n", "encipher page, full key setup per page", fe / 1e6, fe / oe
  printf "%-44s %10.1f MB/s (%.2fx openssl decrypt)\n", "decipher page, full key setup per page", fd / 1e6, fd / od
}'
