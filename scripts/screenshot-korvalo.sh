#!/usr/bin/env bash
# Starts Korvalo under a virtual X display on a database of a few hundred
# generated items with pictures, logs in, and saves screenshots of the login,
# the main window ungrouped and grouped by category, and the grid's print
# preview.
#   scripts/screenshot-korvalo.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (300).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build/screenshots}")
bash scripts/install-deps.sh
BUILD=${KORVALO_BUILD:-}
if [ -z "$BUILD" ]; then
  BUILD=build/release
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)" --target korvalo korvalo-seed
mkdir -p "$OUT"

WORK=$(mktemp -d)
APP=""
XVFB=""
cleanup() {
  [ -n "$APP" ] && kill "$APP" 2>/dev/null || true
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export KORVALO_HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" ASAN_OPTIONS=detect_leaks=0
WAIT=${SCREENSHOT_WAIT:-4}

# The database: generated items with drawn pictures.
QT_QPA_PLATFORM=offscreen "$BUILD/korvalo-seed" "${SEED_ITEMS:-300}"

DISPLAY_NO=90
while [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] || [ -e "/tmp/.X$DISPLAY_NO-lock" ]; do DISPLAY_NO=$((DISPLAY_NO + 1)); done
Xvfb ":$DISPLAY_NO" -screen 0 1280x860x24 -nolisten tcp &
XVFB=$!
export DISPLAY=":$DISPLAY_NO"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] && break; sleep 0.1; done

shot() {
  # The screen without a window manager is black around the windows: trim it.
  import -window "${2:-root}" png:- | convert - -trim +repage "$OUT/$1"
  echo "screenshot: $OUT/$1"
}

# Waits for a window whose title matches $1 and answers its id.
window_named() {
  local id=""
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  echo "$id"
}

start_and_log_in() {
  QT_QPA_PLATFORM=xcb "$BUILD/korvalo" &
  APP=$!
  local login
  login=$(window_named "Log in")
  [ -n "$login" ] || { echo "no login window" >&2; exit 1; }
  sleep 1
  [ "${1:-}" = "shot" ] && shot korvalo-login.png
  xdotool windowfocus --sync "$login" key Return
  MAIN=$(window_named "Korvalo \\[")
  [ -n "$MAIN" ] || { echo "no main window" >&2; exit 1; }
  xdotool windowmove "$MAIN" 0 0
  sleep "$WAIT"
}

stop_app() {
  kill "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
  APP=""
}

start_and_log_in shot
shot korvalo-main.png
stop_app

# Grouped by category: the stored layout of the database groups the list.
QT_QPA_PLATFORM=offscreen "$BUILD/korvalo-seed" 0 --group Category
start_and_log_in
shot korvalo-grouped.png

# The print preview: the "Print list" button, fourth on the tool bar under
# the menu bar (New item, Search, Find by barcode, Print list).
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
xdotool mousemove --sync $((X + 285)) $((Y + 50)) click 1
PREVIEW=$(window_named "Print Preview|Preview")
sleep "$WAIT"
[ -n "$PREVIEW" ] || { echo "no print preview" >&2; exit 1; }
shot korvalo-print-preview.png "$PREVIEW"
