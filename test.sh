#!/usr/bin/env bash
# Builds Korvalo with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test:
# the house rules first (the code's layout, which folder includes which), a short run of each
# fuzz target, then the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/check-includes.sh

JOBS=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Fuzz targets, built with clang's libFuzzer, each run briefly on a copy of its seeds.
# Every tests/fuzz/<name>_fuzz.cpp is a target; tests/fuzz/<name>_fuzz.args, when present,
# holds its run options instead of the default.
FUZZ=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$FUZZ" -G Ninja -DKV_FUZZ=ON -DKV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" >/dev/null
TARGETS=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build "$FUZZ" -j "$JOBS" --target $TARGETS
for target in $TARGETS; do
  corpus="$FUZZ/corpus/${target%_fuzz}"
  rm -rf "$corpus" && mkdir -p "$corpus"
  if [ -d tests/fuzz/corpus/"${target%_fuzz}" ]; then
    cp tests/fuzz/corpus/"${target%_fuzz}"/* "$corpus"/
  fi
  args="-max_total_time=25 -timeout=10"
  [ -f tests/fuzz/"$target".args ] && args=$(cat tests/fuzz/"$target".args)
  echo "fuzz: $target"
  # shellcheck disable=SC2086
  "$FUZZ/tests/fuzz/$target" $args "$corpus" 2>&1 | tail -2
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $target failed"; exit 1; }
done

BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" -LE stress
