#!/bin/sh
# Cross-builds the library, the tools and the tests for a Debian
# architecture and runs the whole CTest suite under qemu-user:
#
#   scripts/cross-test.sh mipsel|armhf|s390x
#
# Installs what it needs with apt-get (the cross toolchain, qemu-user,
# mmdebstrap), extracts a sysroot of the target's Debian packages into
# ${PTZPORT_BUILD_ROOT:-build}/sysroot-ARCH, builds into .../cross-ARCH with
# warnings as errors, and runs every test with CMake's
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-ARCH -L SYSROOT), which the tests also
# start the programs of the build with.  The few tests that user-mode
# emulation cannot run are left out by name or label below, each with its
# reason (the README lists them too).  Exits non-zero on any failure.
#
# PTZPORT_CROSS_JOBS sets the number of tests run at once (default: twice
# the processors).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case $arch in
  mipsel) triplet=mipsel-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  s390x) triplet=s390x-linux-gnu ;;
  *)
    echo "usage: $0 mipsel|armhf|s390x" >&2
    exit 2
    ;;
esac
out=${PTZPORT_BUILD_ROOT:-$top/build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$out/cross-$arch
sysroot=$out/sysroot-$arch
jobs=$(nproc 2>/dev/null || echo 2)

"$top/scripts/deps.sh" "crossbuild-essential-$arch" qemu-user mmdebstrap

# The target's libraries and headers: what the library, the tools and the
# tests link with.  Extracted from Debian's packages into a directory of
# its own, so nothing of the host's own architecture changes.
sysroot_packages="libc6-dev libstdc++-12-dev libglib2.0-dev libssl-dev libgtest-dev libgmock-dev
  libsystemd-dev libsoup-3.0-dev"
stamp=$sysroot/.ptzport-packages
wanted=$(echo $sysroot_packages | tr ' ' ',')
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "== sysroot for $arch: $wanted"
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  rm -rf "$sysroot" "$sysroot.new"
  # No mirror named: mmdebstrap takes its default Debian mirror for a
  # stable suite, or the host's apt configuration decides.
  mmdebstrap --quiet --variant=extract --architectures="$arch" --include="$wanted" \
    "$suite" "$sysroot.new" </dev/null
  # qemu -L looks up absolute paths in the sysroot first: its own dev, proc
  # and sys would hide the host's (/dev/ptmx there gives "No such device").
  rm -rf "$sysroot.new/dev" "$sysroot.new/proc" "$sysroot.new/sys"
  echo "$wanted" >"$sysroot.new/.ptzport-packages"
  mv "$sysroot.new" "$sysroot"
fi

echo "== cross build for $arch, warnings as errors"
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch.cmake" \
  -DPTZPORT_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZPORT_WERROR=ON \
  -DPTZPORT_BENCH=OFF -DPTZPORT_FUZZ=OFF -DPTZPORT_INTROSPECTION=OFF -DPTZPORT_DOCS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# Tests user-mode emulation cannot run, as CTest regular expressions, each
# with its reason.  Everything else runs as it does natively.
excluded_labels='^(valgrind)$' # valgrind does not run under qemu-user
excluded_names=$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' <<'EOF' | paste -sd '|'
^Table/EveryBaudRate\.SetsBothSpeeds/921600$    # qemu's termios translation drops B921600
^Table/Framing\.WritesSizeStopBitsAndParity/(7M1|8S1)$  # ... and CMSPAR (mark/space parity)
^SerialPortTest\.ConfigOnAClosedPort$            # ... CMSPAR again (Space parity read back)
^Parameters\.AForkedChildAppliesItsOwnWrites$    # qemu aborts a forked child of a threaded process that starts a thread
^SerialPortTest\.AForkedChildWritesItsOwnConfiguration$  # the same
^PortServerTest\.SecondServerOnTheDeviceFailsAtOnce$  # /proc/PID/comm of an emulated process is the emulator's name
^PortServerTest\.TheDeviceClaimHoldsAcrossTheOwnersReopen$  # the same: the holder is named by its /proc/PID/comm
^Table/StreamRolesAnswers\.AnswerCarriesTheValueInForce/break_on$  # qemu-user does not pass TIOCSBRK on, so the server truthfully answers BREAK off
EOF
)

# qemu-user 7.2 can deadlock in the forked child of a threaded program: its
# lock for the -L path lookup, held by another thread at the fork, is never
# released in the child (seen as a rare hang of a test that runs the serial
# setup command).  A test that times out is therefore run once more; a
# test that fails is not.  CTest counts a test that passed on its second
# run as passed, so the tests that timed out are named after the summary:
# a deadlock of our own on the target must not pass unseen.
echo "== tests under qemu ($arch)"
cd "$build"
log=$build/cross-test.log
rm -f "$log.status"
{ ctest -j "${PTZPORT_CROSS_JOBS:-$((jobs * 2))}" --output-on-failure --timeout 900 \
  --repeat after-timeout:2 -LE "$excluded_labels" -E "$excluded_names" || echo $? >"$log.status"; } \
  2>&1 | tee "$log"
status=0
if [ -e "$log.status" ]; then
  status=$(cat "$log.status")
  rm -f "$log.status"
fi
timed_out=$(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) \.*\*\*\*Timeout.*$/\1/p' "$log" | sort -u)
if [ -n "$timed_out" ]; then
  echo "== tests that timed out under qemu ($arch) and were run again"
  echo "$timed_out" | while read -r name; do
    if grep -F ": $name ." "$log" | tail -n 1 | grep -q 'Passed'; then
      echo "   $name: passed on its second run (qemu's deadlock, or one of ours)"
    else
      echo "   $name: failed"
    fi
  done
fi
exit "$status"
