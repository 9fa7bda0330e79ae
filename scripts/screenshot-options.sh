#!/usr/bin/env bash
# Shows the options dialog (its three pages), the add-field dialog, the
# database selection and the upload window of the backup at shut-down under a
# virtual X display, and saves each window (options-*.png).
#   scripts/screenshot-options.sh [output folder]
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/screenshots.sh
shots_prepare "${1:-}" 20 korvalo-option-shots
shots_start_xvfb 1280x900x24

QT_QPA_PLATFORM=xcb timeout 300 "$BUILD/korvalo-option-shots" "$OUT"
