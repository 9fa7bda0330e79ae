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
source scripts/lib/screenshots.sh
shots_prepare "${1:-}" 40 korvalo-item-shots
shots_start_xvfb 1280x960x24

# The first run adds a repair log, an appraisal and attachments to the item
# shown, so that every page has rows.
QT_QPA_PLATFORM=xcb "$BUILD/korvalo-item-shots" "$OUT" English --samples
QT_QPA_PLATFORM=xcb "$BUILD/korvalo-item-shots" "$OUT" "${SECOND_LANGUAGE:-German}"
