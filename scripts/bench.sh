#!/bin/sh
# Builds the benchmarks in Release and runs every bench program of the
# build tree, then prints their figures as one table.  Arguments go to
# each program (Google Benchmark flags); without any, each benchmark runs
# five times and the run of median time is reported.
# Each program's own Google Benchmark output is kept in bench.log.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
out=${PTZPORT_BUILD_ROOT:-$top/build}/bench
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 3 ] && jobs=3

cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DPTZPORT_BENCH=ON -DPTZPORT_TESTS=OFF >/dev/null
cmake --build "$out" -j "$jobs" >/dev/null

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
: >"$out/bench.log"
status=0
[ "$#" -gt 0 ] || set -- --benchmark_repetitions=5 --benchmark_min_time=0.2
for program in "$out"/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  echo "running $(basename "$program")" >&2
  "$program" "$@" 2>>"$out/bench.log" | grep '^ROW' >>"$rows" || status=1
done

# ROW <program> <measure> <figure> <unit> <baseline> <ratio> <target>
# The last column says whether the ratio meets its target.
awk -F '\t' '
  # A target bounds the ratio ("<= 1.5") or the figure itself ("figure <= 10 ms").
  function verdict(figure, ratio, target,   value, bound) {
    value = ratio
    if (target ~ /^figure /) { value = figure; target = substr(target, 8) }
    if (target !~ /^(<=|>=) /) return ""
    bound = substr(target, 4) + 0
    checked++
    if ((target ~ /^<=/ && value + 0 <= bound) || (target ~ /^>=/ && value + 0 >= bound)) { met++; return "met" }
    return "MISSED"
  }
  BEGIN { printf "%-18s %-34s %10s %-6s %10s %6s  %-16s %s\n", "program", "measure", "figure", "unit", "baseline", "ratio", "target", "" }
  $1 == "ROW" { printf "%-18s %-34s %10s %-6s %10s %6s  %-16s %s\n", $2, $3, $4, $5, $6, $7, $8, verdict($4, $7, $8) }
  END { if (checked) printf "%d of %d targets met\n", met, checked }
' "$rows"
exit "$status"
