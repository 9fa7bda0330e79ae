#!/usr/bin/env bash
# Shows the preview of every report and of an item's report under a virtual
# X display, on a database of a few hundred generated items with pictures,
# and saves each window (report-*.png).
#   scripts/screenshot-reports.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (300).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/screenshots.sh
shots_prepare "${1:-}" 300 korvalo-report-shots
shots_start_xvfb 1280x900x24

QT_QPA_PLATFORM=xcb timeout 300 "$BUILD/korvalo-report-shots" "$OUT"
