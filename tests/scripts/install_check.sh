#!/bin/sh
# Installs the build into a scratch prefix and builds a C program against it
# with nothing but pkg-config, then runs it.
set -eu
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$(find "$prefix" -name pkgconfig -type d | tr '\n' ':')"
cc -std=c11 -Wall -Werror -o "$prefix/demo" "$source/demo/demo.c" $(pkg-config --cflags --libs ptzport)
LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name 'libptzport.so' | head -1)")" "$prefix/demo" >/dev/null
echo "installed library drives the demo"
