#!/bin/sh
# Builds the benchmarks in Release and runs every bench program of the
# build tree, then prints their figures as one table, and after it the
# side-by-side tables some programs print.  Arguments go to each program
# (Google Benchmark flags); without any, each benchmark runs five times,
# the repetitions of the contestants in random order, and medians are
# reported.  The server bench runs ptz-port-server (its framed, raw and
# RFC 2217 roles) against socat and
# ser2net, which deps.sh installs; PTZ_BENCH_SERVER=PATH runs another
# build's ptz-port-server there instead, to compare two versions.
# Each program's own Google Benchmark output is kept in bench.log.
# The whole run is bounded: PTZ_BENCH_TIME_LIMIT seconds (default 3600)
# for all programs together; a program still running when the time is up
# is stopped, named, and the run fails (as do the programs never started).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
out=${PTZPORT_BUILD_ROOT:-$top/build}/bench
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 3 ] && jobs=3

cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DPTZPORT_BENCH=ON -DPTZPORT_TESTS=OFF >/dev/null
cmake --build "$out" -j "$jobs" >/dev/null

rows=$(mktemp)
trap 'rm -f "$rows" "$rows.one"' EXIT
: >"$out/bench.log"
status=0
[ "$#" -gt 0 ] || set -- --benchmark_repetitions=5 --benchmark_min_time=0.2
limit=${PTZ_BENCH_TIME_LIMIT:-3600}
case $limit in '' | *[!0-9]*)
  echo "PTZ_BENCH_TIME_LIMIT must be a number of seconds, not '$limit'" >&2
  exit 2
  ;;
esac
deadline=$(($(date +%s) + limit))
overran=
for program in "$out"/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=$(basename "$program")
  left=$((deadline - $(date +%s)))
  if [ -n "$overran" ] || [ "$left" -le 0 ]; then
    echo "not run, no time left: $name" >&2
    status=1
    continue
  fi
  echo "running $name (at most ${left} s)" >&2
  # SIGTERM at the limit, SIGKILL 10 s later; the relays a bench started
  # die with it (they are its children, with a parent-death signal).
  code=0
  timeout --kill-after=10 "$left" "$program" "$@" 2>>"$out/bench.log" >"$rows.one" || code=$?
  grep -E '^(ROW|TABLE)' "$rows.one" >>"$rows" || true
  case $code in
  0) ;;
  124 | 137)
    overran=$name
    echo "$name overran the time limit of the run (${limit} s, PTZ_BENCH_TIME_LIMIT)" >&2
    status=1
    ;;
  *)
    echo "$name failed (exit status $code; see $out/bench.log)" >&2
    status=1
    ;;
  esac
done

# ROW <program> <measure> <figure> <unit> <baseline> <ratio> <target> <bound>
# A target holds the ratio to a baseline measured in the same run ("<= 1.5");
# a bound holds the figure itself, in its unit ("<= 10").  The last column
# says whether they are met.
awk -F '\t' '
  function check(value, limit) {
    if (limit !~ /^(<=|>=) /) return ""
    checked++
    if ((limit ~ /^<=/ && value + 0 <= substr(limit, 4) + 0) || (limit ~ /^>=/ && value + 0 >= substr(limit, 4) + 0)) { met++; return "met" }
    return "MISSED"
  }
  BEGIN { printf "%-16s %-58s %9s %-5s %9s %6s  %-8s %-8s %s\n", "program", "measure", "figure", "unit", "baseline", "ratio", "target", "bound", "" }
  $1 == "ROW" {
    verdict = check($7, $8)
    bound = check($4, $9)
    if (bound != "") verdict = (verdict == "" || verdict == "met") ? bound : verdict
    printf "%-16s %-58s %9s %-5s %9s %6s  %-8s %-8s %s\n", $2, $3, $4, $5, $6, $7, $8, $9, verdict
  }
  $1 == "TABLE" { tables = tables substr($0, 7) "\n" }
  END {
    if (tables != "") printf "\n%s\n", tables
    if (checked) printf "%d of %d targets and bounds met\n", met, checked
  }
' "$rows"
[ -z "$overran" ] || echo "incomplete: $overran overran the time limit of ${limit} s" >&2
exit "$status"
