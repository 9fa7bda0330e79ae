# Shared steps of the screenshot scripts: sourced, never run.
#   shots_prepare OUT_ARG SEED_DEFAULT TARGET...  installs what is missing, builds
#       the targets (with the language table and help pages), makes the output
#       folder and a private base folder, and fills its database with
#       SEED_ITEMS (default SEED_DEFAULT) generated items. Sets OUT, BUILD, WORK.
#   shots_start_xvfb [GEOMETRY]  starts a virtual X display and exports DISPLAY.
# KORVALO_BUILD names a build folder that is already configured (default: a
# Release build in build/release); JOBS the build's parallel jobs.
OUT=""
BUILD=""
WORK=""
XVFB=""

shots_cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  [ -n "$WORK" ] && rm -rf "$WORK"
  return 0
}

shots_prepare() {
  local out_arg=$1 seed_default=$2
  shift 2
  OUT=$(realpath -m "${out_arg:-build/screenshots}")
  bash scripts/install-deps.sh
  BUILD=${KORVALO_BUILD:-}
  if [ -z "$BUILD" ]; then
    BUILD=build/release
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target korvalo-seed lang_table help_pages "$@"
  mkdir -p "$OUT"
  WORK=$(mktemp -d)
  trap shots_cleanup EXIT
  export KORVALO_HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" ASAN_OPTIONS=detect_leaks=0
  # The database: generated items with drawn pictures.
  QT_QPA_PLATFORM=offscreen "$BUILD/korvalo-seed" "${SEED_ITEMS:-$seed_default}"
}

shots_start_xvfb() {
  local display_no=90
  while [ -e "/tmp/.X11-unix/X$display_no" ] || [ -e "/tmp/.X$display_no-lock" ]; do
    display_no=$((display_no + 1))
  done
  Xvfb ":$display_no" -screen 0 "${1:-1280x900x24}" -nolisten tcp &
  XVFB=$!
  export DISPLAY=":$display_no"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display_no" ] && break; sleep 0.1; done
}
