#!/bin/sh
# Fails when a library exports a C++-mangled symbol or has no SONAME.
set -eu
status=0
for lib in "$@"; do
  if ! objdump -p "$lib" | grep -q 'SONAME'; then
    echo "$lib: no SONAME"; status=1
  fi
  mangled=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep '^_Z' || true)
  if [ -n "$mangled" ]; then
    echo "$lib exports C++ symbols:"; echo "$mangled" | head -20; status=1
  fi
done
exit $status
