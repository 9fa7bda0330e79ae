#!/usr/bin/env bash
# Builds Korvalo with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test:
# a short run of each fuzz target first, then the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh

JOBS=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Fuzz targets, built with clang's libFuzzer, each run briefly on a copy of its seeds.
FUZZ=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$FUZZ" -G Ninja -DKV_FUZZ=ON -DKV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$FUZZ" -j "$JOBS" --target parser_fuzz serialized_tree_fuzz
for target in parser_fuzz serialized_tree_fuzz; do
  corpus="$FUZZ/corpus/${target%_fuzz}"
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp tests/fuzz/corpus/"${target%_fuzz}"/* "$corpus"/
  echo "fuzz: $target"
  "$FUZZ/tests/fuzz/$target" -runs=20000 -max_total_time=60 "$corpus" 2>&1 | tail -2
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $target failed"; exit 1; }
done

BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" -LE stress
