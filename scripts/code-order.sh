#!/usr/bin/env bash
# Writes scripts/code-order.txt: the functions that opening a database and running
# statements execute, in the order a process first runs them. Optimized builds
# linked with lld place these functions side by side at the start of the code
# (CMakeLists.txt), so that a fresh process running one statement touches a few
# dozen pages of code instead of hundreds spread over the whole executable.
#   scripts/code-order.sh [BUILD_DIR]     (default build/code-order)
# It builds bench_sql and bench_korvalo in Release, runs their children under
# valgrind's lackey (every block of code executed, in order) and maps the first
# run of each block to its function. Rerun it after large changes of the engine:
# a stale list still builds, functions it no longer names are only placed after
# the listed ones. Needs valgrind and python3; takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build/code-order}
OUT=scripts/code-order.txt
for tool in valgrind python3 nm; do
  command -v "$tool" >/dev/null || { echo "code-order: needs $tool" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target bench_sql bench_korvalo
SQL=$ROOT/$BUILD/bench/bench_sql
APP=$ROOT/$BUILD/bench/bench_korvalo

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The traces are kept beside the build: scripts/lib/code_order.py OUT PROGRAM:TRACE...
# orders them again without running anything.
KEEP=$ROOT/$BUILD/code-order-traces
rm -rf "$KEEP" && mkdir -p "$KEEP"
TRACES=()

# trace NAME PROGRAM ARGS...: runs the program under lackey and keeps the
# address of each block of code the first time it runs (without chasing into
# callees, so that a small function called from a block is a block of its own).
trace() {
  local name=$1
  shift
  local log=$WORK/$name.log
  QT_QPA_PLATFORM=offscreen valgrind --tool=lackey --basic-counts=no --trace-superblocks=yes --vex-guest-chase=no \
    --log-file="$log" "$@" >/dev/null
  awk '$1 == "SB" && !seen[$2]++ { print $2 }' "$log" >"$KEEP/$name.sb"
  rm -f "$log"
  TRACES+=("$1:$KEEP/$name.sb")
  echo "code-order: traced $name"
}

# The databases: one at the benchmark's size, a small one, copies for the changes.
mkdir -p "$WORK/full" "$WORK/small" "$WORK/plain" "$WORK/load"
"$SQL" --child load --side engine --dir "$WORK/full" --rows 100000 --items --join7 >/dev/null
"$SQL" --child load --side engine --dir "$WORK/small" --quick --items --join7 >/dev/null
"$SQL" --child load --side engine --dir "$WORK/plain" --quick >/dev/null

# The statements, those run once per process first.
for line in join7_cond range join3_none join5_hash join5_none; do
  trace "$line" "$SQL" --child "$line" --side engine --dir "$WORK/full" --rows 100000
done
for line in point join in top distinct group item_list; do
  trace "$line" "$SQL" --child "$line" --side engine --dir "$WORK/small" --quick
done
for line in insert update delete; do
  rm -rf "$WORK/change" && cp -a "$WORK/plain" "$WORK/change"
  trace "$line" "$SQL" --child "$line" --side engine --dir "$WORK/change" --quick
done
# Tables created and filled.
trace load "$SQL" --child load --side engine --dir "$WORK/load" --quick --items --join7
# The inventory program's item list, opened and refreshed.
mkdir -p "$WORK/app"
QT_QPA_PLATFORM=offscreen "$APP" --child build --dir "$WORK/app" --items 200 >/dev/null
trace item_list_app "$APP" --child engine --dir "$WORK/app"

python3 scripts/lib/code_order.py "$OUT" "${TRACES[@]}"
