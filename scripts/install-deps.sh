#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when missing.
# With --only, just the packages named after it (the Windows build's).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev libbz2-dev qt6-base-dev libcli11-dev)
# The patch window's font: a Tahoma with the metrics the window was laid out in.
packages+=(fonts-wine)
# The Debian package: dpkg-shlibdeps finds its dependencies, file finds its programs.
packages+=(dpkg-dev file)
# sfs mount (FUSE 3) and the fast whole-buffer inflater for reading zlib blocks.
packages+=(libfuse3-dev fuse3 libdeflate-dev)
if [ "${1:-}" = --only ]; then
  shift
  packages=()
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
