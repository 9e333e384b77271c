#!/bin/sh
# Installs, with apt-get, the Debian 12 packages the build and the tests
# need, when any of them is missing, and the packages named as arguments
# (cross-test.sh names its cross toolchain).  Run by demo.sh and test.sh.
set -eu
PTZPORT_PACKAGES="cmake g++ make pkg-config libglib2.0-dev libglib2.0-bin libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libserialport-dev dbus-daemon
  dbus-bin clang valgrind util-linux python3 gobject-introspection libgirepository1.0-dev
  python3-gi gi-docgen libsystemd-dev systemd socat ser2net man-db libsoup-3.0-dev chromium
  abigail-tools python3-serial openssl strace"
missing=""
for package in $PTZPORT_PACKAGES "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
