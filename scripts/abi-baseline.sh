#!/bin/sh
# The ABI of libptzport and libptzmirel_common against the baseline kept in
# abi/ (libabigail's XML, from abidw):
#
#   scripts/abi-baseline.sh [BUILD]          writes abi/ from BUILD's libraries
#   scripts/abi-baseline.sh --check [BUILD]  compares BUILD's libraries with abi/
#
# BUILD is a build directory (default: build/release, where test.sh builds).
# The check fails on any difference, added functions included, and says
# whether the change breaks drivers built against the baseline; a
# deliberate change commits the new abi/ with the change that made it.
# The update refuses a change that breaks the ABI while the soname stays
# the same: bump the major version in CMakeLists.txt first.
#
# The baseline holds what the libraries export and the types those
# exports reach, without the source and build paths, line numbers and
# imported symbols, so that every build of the same source writes the same
# files.  It describes x86-64: the check of a build for another processor,
# or of one without debug information, exits 77 (skipped).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
mode=update
if [ "${1:-}" = --check ]; then
  mode=check
  shift
fi
build=${1:-${PTZPORT_BUILD_ROOT:-$top/build}/release}
baseline=$top/abi
libraries="libptzport libptzmirel_common"

for tool in abidw abidiff; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "abi: $tool not found (Debian package abigail-tools); not checked" >&2
    exit 77
  fi
done
source_dir=$(sed -n 's/^ptzport_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$source_dir" ]; then
  echo "abi: $build is not a build directory of ptzport" >&2
  exit 2
fi

# The ABI of BUILD's LIBRARY, written to FILE.
describe () {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
    --exported-interfaces-only --headers-dir "$source_dir/include" --drop-private-types \
    --type-id-style hash "$build/$1.so" |
    sed "s|path='$source_dir/|path='|" >"$2"
}

attribute () { sed -n "1s/.* $1='\\([^']*\\)'.*/\\1/p" "$2"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for library in $libraries; do
  if [ ! -e "$build/$library.so" ]; then
    echo "abi: $build/$library.so not built" >&2
    exit 2
  fi
  if ! readelf -S "$build/$library.so" | grep -q '\.debug_info'; then
    echo "abi: $build/$library.so has no debug information; not checked" >&2
    exit 77
  fi
  describe "$library" "$work/$library.abi"
  old=$baseline/$library.abi
  new=$work/$library.abi
  if [ "$mode" = check ] && [ "$(attribute architecture "$new")" != "$(attribute architecture "$old")" ]; then
    echo "abi: the baseline describes $(attribute architecture "$old"), this build" \
      "$(attribute architecture "$new"); not checked" >&2
    exit 77
  fi
  result=0
  if [ -e "$old" ]; then
    abidiff "$old" "$new" >"$work/$library.diff" 2>&1 || result=$?
  else
    echo "no baseline yet" >"$work/$library.diff"
    result=4
  fi
  [ "$result" -eq 0 ] && continue
  if [ $((result & 3)) -ne 0 ]; then
    cat "$work/$library.diff" >&2
    echo "abi: abidiff could not compare $library (status $result)" >&2
    exit 2
  fi
  broken=$((result & 8))
  if [ "$mode" = check ]; then
    cat "$work/$library.diff"
    if [ "$broken" -ne 0 ]; then
      echo "abi: $library breaks the ABI of abi/$library.abi: if that is meant, bump the" \
        "major version in CMakeLists.txt (the soname), then run scripts/abi-baseline.sh"
    else
      echo "abi: $library differs from abi/$library.abi: if that is meant, run" \
        "scripts/abi-baseline.sh and commit abi/ with the change"
    fi
    status=1
  elif [ "$broken" -ne 0 ] && [ "$(attribute soname "$new")" = "$(attribute soname "$old")" ]; then
    cat "$work/$library.diff" >&2
    echo "abi: $library breaks the ABI while its soname stays $(attribute soname "$new"):" \
      "bump the major version in CMakeLists.txt first; abi/ not written" >&2
    exit 1
  else
    cat "$work/$library.diff"
  fi
done
[ "$mode" = check ] && exit "$status"

mkdir -p "$baseline"
for library in $libraries; do
  if cmp -s "$work/$library.abi" "$baseline/$library.abi"; then
    echo "abi/$library.abi: unchanged"
  else
    mv "$work/$library.abi" "$baseline/$library.abi"
    echo "abi/$library.abi: written"
  fi
done
