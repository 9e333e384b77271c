#!/bin/sh
# Builds the library and runs the demo.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
out=${PTZPORT_BUILD_ROOT:-$top/build}/demo
cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZPORT_TESTS=OFF -DPTZPORT_BENCH=OFF >/dev/null
cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)"
"$out/demo/ptzport-demo"
