#!/usr/bin/env bash
# Installs what is missing, builds Korvalo and starts it.
#   ./run.sh             the inventory program
#   ./run.sh translate   KvTranslation, the translation editor of the language table
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
case "${1:-}" in
  translate) exec "$BUILD/kvtranslation" ;;
  "") exec "$BUILD/korvalo" ;;
  *) echo "usage: $0 [translate]" >&2; exit 2 ;;
esac
