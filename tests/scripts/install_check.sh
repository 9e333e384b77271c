#!/bin/sh
# Installs the build into a scratch prefix and builds a C program against it
# with nothing but pkg-config, then runs it.
# A cross build's test names its compiler, sysroot and emulator in
# PTZPORT_CROSS_CC, PTZPORT_CROSS_SYSROOT (with PTZPORT_CROSS_TRIPLET) and
# PTZPORT_CROSS_EMULATOR; the scratch prefix then lies inside the sysroot,
# where pkg-config's PKG_CONFIG_SYSROOT_DIR leaves its paths as they are.
set -eu
build=$1
source=$2
sysroot=${PTZPORT_CROSS_SYSROOT:-}
if [ -n "$sysroot" ]; then
  prefix=$(mktemp -d -p "$sysroot/tmp")
  export PKG_CONFIG_SYSROOT_DIR="$sysroot"
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$PTZPORT_CROSS_TRIPLET/pkgconfig:$sysroot/usr/share/pkgconfig"
else
  prefix=$(mktemp -d)
fi
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$(find "$prefix" -name pkgconfig -type d | tr '\n' ':')"
# shellcheck disable=SC2086 # the compiler and emulator commands are words
${PTZPORT_CROSS_CC:-cc} -std=c11 -Wall -Werror -o "$prefix/demo" "$source/demo/demo.c" $(pkg-config --cflags --libs ptzport)
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name 'libptzport.so' | head -1)")" ${PTZPORT_CROSS_EMULATOR:-} "$prefix/demo" >/dev/null
echo "installed library drives the demo"
# The service names the server of the prefix it was installed into.
unit="$prefix/lib/systemd/system/ptz-port-server@.service"
grep -q "^ExecStart=$prefix/bin/ptz-port-server --foreground " "$unit" ||
  { echo "$unit does not start $prefix/bin/ptz-port-server" >&2; exit 1; }
test -f "$prefix/lib/systemd/system/ptz-port-server@.socket"
echo "installed units name the installed server"

# Every installed program answers --version with the package's version.
version=$(pkg-config --modversion ptzport)
run=${PTZPORT_CROSS_EMULATOR:-}
for program in ptzport ptz-head-sim ptz-port-server ptz-loopback-demo ptz-optics-sim; do
  # shellcheck disable=SC2086
  answer=$($run "$prefix/bin/$program" --version)
  [ "$answer" = "$program $version" ] ||
    { echo "$program --version says '$answer', not '$program $version'" >&2; exit 1; }
done
echo "installed programs report version $version"

# The manual pages render without a warning.
for page in man1/ptzport.1 man1/ptz-head-sim.1 man8/ptz-port-server.8; do
  file="$prefix/share/man/$page"
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] && MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" ||
    { echo "$file does not render cleanly: $warnings" >&2; exit 1; }
done
echo "installed manual pages render"

# The installed demo finds the installed programs beside it.  Under
# emulation it cannot start them itself: it is given wrappers of the
# installed programs instead (so there it does not find them on its own).
tools=
if [ -n "$run" ]; then
  mkdir "$prefix/emulated"
  "$source/scripts/emulator-wrappers.sh" "$prefix/emulated" "$prefix"/bin/*
  tools="--tools=$prefix/emulated"
fi
# shellcheck disable=SC2086
$run "$prefix/bin/ptz-loopback-demo" $tools >"$prefix/demo.log" 2>&1 ||
  { cat "$prefix/demo.log" >&2; echo "the installed ptz-loopback-demo failed" >&2; exit 1; }
echo "installed loopback demo runs"
