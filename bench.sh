#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each against SQLite doing the same work
# (the database server's against PostgreSQL, which it starts and stops itself).
# ./bench.sh runs every line three times in both modes (shared and exclusive);
# ./bench.sh --quick runs one repetition on a smaller table. Other arguments
# (--mode shared|exclusive|both, --reps N) go to every benchmark.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
found=0
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" "$@"
done
[ "$found" = 1 ] || echo "No benchmarks built yet."
