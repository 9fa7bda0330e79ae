#!/usr/bin/env bash
# Starts KvTranslation under a virtual X display and saves a screenshot of it.
#   scripts/screenshot-translate.sh [output.png]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release).
# The program runs on a fresh base folder (the shipped language table copied in
# at its first start).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build/screenshots/kvtranslation.png}")
bash scripts/install-deps.sh
BUILD=${KORVALO_BUILD:-}
if [ -z "$BUILD" ]; then
  BUILD=build/release
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)" --target kvtranslation
mkdir -p "$(dirname "$OUT")"

HOME_DIR=$(mktemp -d)
trap 'kill "${APP:-}" "${XVFB:-}" 2>/dev/null || true; rm -rf "$HOME_DIR"' EXIT

# A free display number.
DISPLAY_NO=90
while [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] || [ -e "/tmp/.X$DISPLAY_NO-lock" ]; do DISPLAY_NO=$((DISPLAY_NO + 1)); done
Xvfb ":$DISPLAY_NO" -screen 0 1100x760x24 -nolisten tcp &
XVFB=$!
export DISPLAY=":$DISPLAY_NO"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] && break; sleep 0.1; done

KORVALO_HOME="$HOME_DIR" QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 "$BUILD/kvtranslation" &
APP=$!
sleep "${SCREENSHOT_WAIT:-5}"
# The screen without a window manager is black around the window: trim it.
import -window root png:- | convert - -trim +repage "$OUT"
echo "screenshot: $OUT"
