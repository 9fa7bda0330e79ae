#!/usr/bin/env bash
# Shows each page of the item import wizard and the HTML export dialog under
# a virtual X display, on a database of a few generated items, and saves each
# window (import-*.png, export-html.png).
#   scripts/screenshot-import.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (20).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build/screenshots}")
bash scripts/install-deps.sh
BUILD=${KORVALO_BUILD:-}
if [ -z "$BUILD" ]; then
  BUILD=build/release
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target korvalo-seed korvalo-import-shots lang_table help_pages
mkdir -p "$OUT"

WORK=$(mktemp -d)
XVFB=""
cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export KORVALO_HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" ASAN_OPTIONS=detect_leaks=0

QT_QPA_PLATFORM=offscreen "$BUILD/korvalo-seed" "${SEED_ITEMS:-20}"

DISPLAY_NO=90
while [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] || [ -e "/tmp/.X$DISPLAY_NO-lock" ]; do DISPLAY_NO=$((DISPLAY_NO + 1)); done
Xvfb ":$DISPLAY_NO" -screen 0 1280x900x24 -nolisten tcp &
XVFB=$!
export DISPLAY=":$DISPLAY_NO"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] && break; sleep 0.1; done

QT_QPA_PLATFORM=xcb timeout 300 "$BUILD/korvalo-import-shots" "$OUT"
