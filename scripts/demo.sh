#!/bin/sh
# Builds the library and its programs, then runs the demos: the dummy-port
# C demo, and the loopback camera (a private bus, ptz-head-sim and
# ptz-port-server, driven through the serial, client and remote ports).
# With PTZPORT_DEMO_BUILD naming an existing build tree, runs the demos of
# that build without configuring or building anything (the demo test).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${PTZPORT_DEMO_BUILD:-}" ]; then
  out=$PTZPORT_DEMO_BUILD
else
  "$top/scripts/deps.sh"
  out=${PTZPORT_BUILD_ROOT:-$top/build}/demo
  cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZPORT_TESTS=OFF -DPTZPORT_BENCH=OFF >/dev/null
  cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)"
fi
"$out/demo/ptzport-demo"
echo
"$out/tools/ptz-loopback-demo/ptz-loopback-demo" --tools "$out/tools"
