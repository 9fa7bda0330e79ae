#!/usr/bin/env bash
# Shows the chart window (its chart and table pages), the search, the barcode
# search and the about box under a virtual X display, on a database of
# generated items, in English and in German, and saves each window
# (chart-*.png, search-*.png, barcode-search-*.png, about-*.png).
#   scripts/screenshot-charts.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (120).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/screenshots.sh
shots_prepare "${1:-}" 120 korvalo-chart-shots
shots_start_xvfb 1280x900x24

for language in English German; do
  QT_QPA_PLATFORM=xcb timeout 300 "$BUILD/korvalo-chart-shots" "$OUT" "$language"
done
