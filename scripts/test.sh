#!/bin/sh
# Builds the library, tools and tests out of tree with warnings as errors,
# runs every test, checks the libraries' ABI against the baseline in abi/
# (scripts/abi-baseline.sh), then builds and runs the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and last cross-builds it
# for the camera's 32-bit MIPS and runs it there under emulation.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
out=${PTZPORT_BUILD_ROOT:-$top/build}

fuzz=OFF
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  fuzz=ON
fi

echo "== release build, warnings as errors"
cmake -S "$top" -B "$out/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZPORT_WERROR=ON >/dev/null
cmake --build "$out/release" -j "$jobs"
echo "== tests"
(cd "$out/release" && ctest -j "$((jobs * 2))" --output-on-failure --timeout 600 -LE '^abi$')
echo "== ABI of the libraries against abi/"
abi=0
"$top/scripts/abi-baseline.sh" --check "$out/release" || abi=$?
[ "$abi" -eq 0 ] || [ "$abi" -eq 77 ] || exit "$abi" # 77: not checked, and says why
echo "== reliability figures"
grep -h '^reliability: ' "$out/release/Testing/Temporary/LastTest.log" || true

echo "== sanitizer build (ASan + UBSan)"
cmake -S "$top" -B "$out/sanitize" -DCMAKE_BUILD_TYPE=Debug -DPTZPORT_WERROR=ON \
  -DPTZPORT_SANITIZE=ON -DPTZPORT_BENCH=OFF -DPTZPORT_FUZZ="$fuzz" \
  -DCMAKE_C_COMPILER="$( [ "$fuzz" = ON ] && echo clang || echo cc )" \
  -DCMAKE_CXX_COMPILER="$( [ "$fuzz" = ON ] && echo clang++ || echo c++ )" >/dev/null
cmake --build "$out/sanitize" -j "$jobs"
echo "== tests under sanitizers"
cd "$out/sanitize"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$top/tests/lsan.supp
ctest -j "$((jobs * 2))" --output-on-failure --timeout 900 -LE '^(valgrind|install|abi)$'
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# ---- ThreadSanitizer: the tests of the units that start threads ---------
# The parameter worker, the "port_serial" writer, the bus link and the
# server's fan-out, with the tests that drive them.  GLib is not instrumented, so what it touches and
# how it synchronises (its futex locks, the atomic reference counts) are
# invisible: tests/tsan.supp drops reports that start inside it.
if command -v clang++ >/dev/null 2>&1; then
  echo "== ThreadSanitizer build of the thread-using tests"
  cmake -S "$top" -B "$out/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZPORT_WERROR=ON \
    -DPTZPORT_TSAN=ON -DPTZPORT_BENCH=OFF -DPTZPORT_FUZZ=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$out/tsan" -j "$jobs" --target test_common test_ptz_port_serial \
    test_ptz_port_serial_mode test_ptz_bus_link test_ptz_port_dbus_server test_port_server_fan_out
  echo "== tests under ThreadSanitizer"
  (cd "$out/tsan" &&
    TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$top/tests/tsan.supp" \
      ctest -j "$((jobs * 2))" --output-on-failure --timeout 600 \
      -R '^((Parameters|Settings|ShellSettings|SerialPortTest|BusRestart|DBusServer|FanOutTest)\.|Table/KernelRs485Record\.)')
fi
# ---- end of ThreadSanitizer ----------------------------------------------

echo "== cross build for 32-bit MIPS, tests under qemu"
"$top/scripts/cross-test.sh" mipsel
