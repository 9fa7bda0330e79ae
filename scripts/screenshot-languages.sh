#!/usr/bin/env bash
# Saves screenshots of the main window and of the item editor at their start
# sizes in each of the seven languages of the language table, on a database
# of generated items, under a virtual X display (main-<language>.png and
# item-general-<language>.png).
#   scripts/screenshot-languages.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release). SEED_ITEMS sets the number of items (300).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/screenshots.sh
shots_prepare "${1:-}" 300 korvalo-item-shots
shots_start_xvfb 1280x960x24

for language in English Danish Norwegian Swedish German French Spanish; do
  QT_QPA_PLATFORM=xcb "$BUILD/korvalo-item-shots" "$OUT" "$language" --overview
done
