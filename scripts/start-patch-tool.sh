#!/usr/bin/env bash
# Starts the patch window from BUILD_DIR. Without a display the same patch
# procedure runs on a demo archive instead, and its outcome is printed.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/patch_tool/quillmoor-patch"
fi
echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the patch window cannot open."
echo "Running the patch procedure on a demo archive instead."
exec "$build/patch_tool/quillmoor-patch-demo"
