#!/usr/bin/env bash
# Saves screenshots of every page of the item editor, of the lookup list
# editor and of the repair-log dialog, in English and in a second language
# (German unless SECOND_LANGUAGE names another column of the language table),
# on a database of generated items, under a virtual X display.
#   scripts/screenshot-item-editor.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (40).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build/screenshots}")
bash scripts/install-deps.sh
BUILD=${KORVALO_BUILD:-}
if [ -z "$BUILD" ]; then
  BUILD=build/release
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "${JOBS:-4}" --target korvalo-seed korvalo-item-shots
mkdir -p "$OUT"

WORK=$(mktemp -d)
XVFB=""
cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export KORVALO_HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" ASAN_OPTIONS=detect_leaks=0

# The database: generated items with drawn pictures.
QT_QPA_PLATFORM=offscreen "$BUILD/korvalo-seed" "${SEED_ITEMS:-40}"

DISPLAY_NO=90
while [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] || [ -e "/tmp/.X$DISPLAY_NO-lock" ]; do DISPLAY_NO=$((DISPLAY_NO + 1)); done
Xvfb ":$DISPLAY_NO" -screen 0 1280x960x24 -nolisten tcp &
XVFB=$!
export DISPLAY=":$DISPLAY_NO"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] && break; sleep 0.1; done

# The first run adds a repair log, an appraisal and attachments to the item
# shown, so that every page has rows.
QT_QPA_PLATFORM=xcb "$BUILD/korvalo-item-shots" "$OUT" English --samples
QT_QPA_PLATFORM=xcb "$BUILD/korvalo-item-shots" "$OUT" "${SECOND_LANGUAGE:-German}"
