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
# The processors of one machine can differ in speed (a virtual machine's may
# sit on host cores a third or more apart), so a process's time depends on
# where it lands. The benchmarks that set one process against another, one at
# a time, run both sides on the same processor, the first this shell may use;
# those whose sides run several processes at once keep every processor.
cpu=$(awk '/^Cpus_allowed_list/ { split($2, a, "[,-]"); print a[1] }' /proc/self/status)
one_cpu=()
command -v taskset >/dev/null && [ -n "$cpu" ] && one_cpu=(taskset -c "$cpu")
found=0
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    bench_sql | bench_korvalo) "${one_cpu[@]}" "$b" "$@" ;;
    *) "$b" "$@" ;;
  esac
done
[ "$found" = 1 ] || echo "No benchmarks built yet."

# The growth table: what a point lookup, a 1% range and a join cost as the
# table grows. A cost per lookup that stays flat keeps its ratio to SQLite.
sql="$BUILD/bench/bench_sql"
if [ -x "$sql" ]; then
  sizes=(10000 100000 1000000)
  declare -A ratio
  for n in "${sizes[@]}"; do
    echo "== bench_sql --rows $n --only point,range,join"
    out=$("${one_cpu[@]}" "$sql" "$@" --rows "$n" --only point,range,join)
    echo "$out"
    while IFS=$'\t' read -r name engine_ms sqlite_ms r; do
      ratio[$name,$n]=$r
    done < <(printf '%s\n' "$out" | sed -n '/^# name/,/^$/p' | grep -v '^#' | grep -v '^$')
  done
  echo "== growth: engine / SQLite by big's rows"
  printf '%-8s' line
  for n in "${sizes[@]}"; do printf '%12s' "$n"; done
  echo
  for line in point range join; do
    printf '%-8s' "$line"
    for n in "${sizes[@]}"; do printf '%12s' "${ratio[$line,$n]:--}"; done
    echo
  done
fi
