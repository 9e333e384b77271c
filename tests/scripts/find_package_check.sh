#!/bin/sh
# Installs the build into a scratch prefix, checks that the programs were
# installed with it, and builds a CMake project against the installed
# package with find_package(ptzport) and the ptzport::ptzport target.
# The project compiles the sources given after the build and source trees,
# each into a program of its own, and runs the first one (the others need
# a device).  A cross build's test names its toolchain file, sysroot and
# emulator in PTZPORT_CROSS_TOOLCHAIN, PTZPORT_CROSS_SYSROOT and
# PTZPORT_CROSS_EMULATOR: the consumer is then cross-built, the scratch
# prefix lies inside the sysroot, and the programs run under the emulator.
set -eu
build=$1
source=$2
shift 2
sysroot=${PTZPORT_CROSS_SYSROOT:-}
run=${PTZPORT_CROSS_EMULATOR:-}
if [ -n "$sysroot" ]; then
  scratch=$(mktemp -d -p "$sysroot/tmp")
else
  scratch=$(mktemp -d)
fi
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for program in ptzport ptz-head-sim ptz-port-server; do
  if [ ! -x "$prefix/bin/$program" ]; then
    echo "not installed: bin/$program" >&2
    exit 1
  fi
done
policy=$(find "$prefix" -path '*/dbus-1/system.d/com.korvi.PTZ.conf' | head -1)
if [ -z "$policy" ]; then
  echo "bus policy com.korvi.PTZ.conf not installed" >&2
  exit 1
fi
unit=$prefix/lib/systemd/system/ptz-port-server@.service
if ! grep -q '^ExecStart=/.*/ptz-port-server --foreground --index %i ' "$unit"; then
  echo "no systemd unit starting ptz-port-server: $unit" >&2
  exit 1
fi
# The installed programs find the installed libraries on their own.
# shellcheck disable=SC2086 # the emulator command is words
$run "$prefix/bin/ptzport" --quiet dummy ff >/dev/null
# shellcheck disable=SC2086
$run "$prefix/bin/ptz-port-server" --help >/dev/null

project=$scratch/consumer
mkdir -p "$project"
{
  echo 'cmake_minimum_required(VERSION 3.20)'
  echo 'project(consumer C)'
  echo 'find_package(ptzport 1.0 REQUIRED)'
  for file in "$@"; do
    name=$(basename "$file" .c)
    cp "$source/$file" "$project/$name.c"
    echo "add_executable($name $name.c)"
    echo "target_link_libraries($name PRIVATE ptzport::ptzport)"
    echo "target_compile_options($name PRIVATE -std=c11 -Wall -Wextra -Werror)"
  done
} >"$project/CMakeLists.txt"
if [ -n "$sysroot" ]; then
  # find_package looks under the sysroot: the prefix as the target sees it
  cmake -S "$project" -B "$project/build" -DCMAKE_TOOLCHAIN_FILE="$PTZPORT_CROSS_TOOLCHAIN" \
    -DPTZPORT_SYSROOT="$sysroot" -DCMAKE_PREFIX_PATH="${prefix#"$sysroot"}" >/dev/null
else
  cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
fi
cmake --build "$project/build" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libptzport.so' | head -1)")
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$libdir" $run "$project/build/$(basename "$1" .c)" >/dev/null
echo "find_package(ptzport) builds and runs: $*"
