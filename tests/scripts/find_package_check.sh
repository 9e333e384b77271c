#!/bin/sh
# Installs the build into a scratch prefix, checks that the programs were
# installed with it, and builds a CMake project against the installed
# package with find_package(ptzport) and the ptzport::ptzport target.
# The project compiles the sources given after the build and source trees,
# each into a program of its own, and runs the first one (the others need
# a device).
set -eu
build=$1
source=$2
shift 2
scratch=$(mktemp -d)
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
"$prefix/bin/ptzport" --quiet dummy ff >/dev/null
"$prefix/bin/ptz-port-server" --help >/dev/null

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
cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$project/build" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libptzport.so' | head -1)")
LD_LIBRARY_PATH="$libdir" "$project/build/$(basename "$1" .c)" >/dev/null
echo "find_package(ptzport) builds and runs: $*"
