#!/usr/bin/env bash
# Shows each page of the item import wizard and the HTML export dialog under
# a virtual X display, on a database of a few generated items, and saves each
# window (import-*.png, export-html.png).
#   scripts/screenshot-import.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (20).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/screenshots.sh
shots_prepare "${1:-}" 20 korvalo-import-shots
shots_start_xvfb 1280x900x24

QT_QPA_PLATFORM=xcb timeout 300 "$BUILD/korvalo-import-shots" "$OUT"
