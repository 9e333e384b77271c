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
# A cross build's programs run under PTZPORT_CROSS_EMULATOR (the emulator
# command, as the cross build's tests set it).  The loopback demo starts
# ptz-head-sim and ptz-port-server itself, and an emulated program cannot
# execute a target program: it gets a directory of wrappers instead that
# start each under the emulator.
run=${PTZPORT_CROSS_EMULATOR:-}
tools=$out/tools
if [ -n "$run" ]; then
  tools=$(mktemp -d)
  trap 'rm -rf "$tools"' EXIT
  for dir in "$out"/tools/*/; do
    name=$(basename "$dir")
    [ -x "$dir$name" ] && "$top/scripts/emulator-wrappers.sh" "$tools" "$dir$name"
  done
fi
# shellcheck disable=SC2086 # the emulator command is words
$run "$out/demo/ptzport-demo"
echo
# shellcheck disable=SC2086
$run "$out/tools/ptz-loopback-demo/ptz-loopback-demo" --tools "$tools"
