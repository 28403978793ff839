#!/usr/bin/env bash
# Takes a PNG of the patch window under a virtual X server:
#   scripts/screenshot-patch-tool.sh OUT.png [BUILD_DIR]   (BUILD_DIR default: build/release)
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 OUT.png [BUILD_DIR]" >&2
  exit 2
fi
out=$(realpath -m "$1")
cd "$(dirname "$0")/.."
build=${2:-build/release}
program="$build/patch_tool/quillmoor-patch"
if [ ! -x "$program" ]; then
  echo "$program is not built" >&2
  exit 1
fi
# Qt's own X connection keeps a little memory to the end; not a leak of ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
exec xvfb-run -a -s "-screen 0 1024x768x24" "$program" --screenshot "$out"
