#!/usr/bin/env bash
# Installs what is missing, builds Korvalo and starts it.
#   ./run.sh             the inventory program
#   ./run.sh translate   KvTranslation, the translation editor of the language table
#   ./run.sh server [--config FILE --data FOLDER | --config FILE --set-password USER] [options]
#                        the database server, in the foreground (see the README)
#   ./run.sh admin COMMAND [ARGUMENTS]
#                        kvdb-admin, the server's administration client (see the README)
set -euo pipefail
CALLER_DIR=$PWD
cd "$(dirname "$0")"
bash scripts/install-deps.sh
if [ "${1:-}" = server ]; then
  # The server needs no windows: its own build without Qt.
  shift
  SERVER_BUILD=build/server
  cmake -S . -B "$SERVER_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_QT=OFF >/dev/null
  cmake --build "$SERVER_BUILD" -j "$(nproc)" --target kvdb-server kvdb-admin
  base="${KORVALO_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/korvalo}/server"
  args=("$@")
  has_config=0
  has_data=0
  for a in "$@"; do
    case "$a" in
      --config) has_config=1 ;;
      --data | --set-password) has_data=1 ;;
    esac
  done
  [ $has_config -eq 1 ] || args+=(--config "$base/kvdbsrvr.scf")
  [ $has_data -eq 1 ] || args+=(--data "$base/data")
  mkdir -p "$base"
  # Paths on the command line are the caller's, relative to where it stands.
  server_program="$PWD/$SERVER_BUILD/kvdb-server"
  cd "$CALLER_DIR"
  exec "$server_program" "${args[@]}"
fi
if [ "${1:-}" = admin ]; then
  shift
  SERVER_BUILD=build/server
  cmake -S . -B "$SERVER_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_QT=OFF >/dev/null
  cmake --build "$SERVER_BUILD" -j "$(nproc)" --target kvdb-admin >&2
  admin_program="$PWD/$SERVER_BUILD/kvdb-admin"
  cd "$CALLER_DIR"
  exec "$admin_program" "$@"
fi
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
case "${1:-}" in
  translate) exec "$BUILD/kvtranslation" ;;
  "") exec "$BUILD/korvalo" ;;
  *) echo "usage: $0 [translate | server ... | admin ...]" >&2; exit 2 ;;
esac
