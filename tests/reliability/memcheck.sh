#!/bin/sh
# Runs one test of memcheck_paths under valgrind (the command line is the
# arguments) and fails on a valgrind error, a failed test, or a filter
# that selected no test at all.
set -u
log=$("$@" 2>&1)
status=$?
printf '%s\n' "$log"
[ "$status" -eq 0 ] || exit "$status"
if ! printf '%s\n' "$log" | grep -q '^\[  PASSED  \] 1 test\.'; then
  echo "memcheck.sh: no test ran" >&2
  exit 1
fi
