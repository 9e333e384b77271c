# Cross-compiling for a Debian architecture with Debian's cross toolchain
# (crossbuild-essential-ARCH) against a sysroot extracted from Debian's own
# packages, and running target programs under qemu-user.
#
# Included by cmake/toolchain-ARCH.cmake, which sets PTZPORT_CROSS_ARCH.
# The sysroot is -DPTZPORT_SYSROOT=DIR, else $ENV{PTZPORT_SYSROOT}, else
# build/sysroot-ARCH in the source tree (where scripts/cross-test.sh puts it).
# The emulator found here becomes CMAKE_CROSSCOMPILING_EMULATOR, so CTest
# runs every test binary under it, and the tests start the tools with it.

# try_compile projects re-read this file: hand them the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PTZPORT_CROSS_ARCH PTZPORT_SYSROOT)

# Debian architecture : GNU triplet : uname -m : qemu-user program.
set(_ptz_cross_table
  mipsel:mipsel-linux-gnu:mips:qemu-mipsel
  armhf:arm-linux-gnueabihf:armv7l:qemu-arm
  s390x:s390x-linux-gnu:s390x:qemu-s390x)
unset(_ptz_qemu)
foreach(_row IN LISTS _ptz_cross_table)
  string(REPLACE ":" ";" _fields ${_row})
  list(GET _fields 0 _arch)
  if(_arch STREQUAL PTZPORT_CROSS_ARCH)
    list(GET _fields 1 PTZPORT_CROSS_TRIPLET)
    list(GET _fields 2 CMAKE_SYSTEM_PROCESSOR)
    list(GET _fields 3 _ptz_qemu)
  endif()
endforeach()
if(NOT _ptz_qemu)
  message(FATAL_ERROR "unknown PTZPORT_CROSS_ARCH '${PTZPORT_CROSS_ARCH}' (mipsel, armhf or s390x)")
endif()

if(NOT PTZPORT_SYSROOT)
  if(DEFINED ENV{PTZPORT_SYSROOT})
    set(PTZPORT_SYSROOT "$ENV{PTZPORT_SYSROOT}")
  else()
    get_filename_component(PTZPORT_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-${PTZPORT_CROSS_ARCH}" ABSOLUTE)
  endif()
endif()
if(NOT IS_DIRECTORY "${PTZPORT_SYSROOT}/usr/lib/${PTZPORT_CROSS_TRIPLET}")
  message(FATAL_ERROR "no ${PTZPORT_CROSS_ARCH} sysroot at ${PTZPORT_SYSROOT} "
    "(scripts/cross-test.sh ${PTZPORT_CROSS_ARCH} makes one)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PTZPORT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PTZPORT_CROSS_TRIPLET}-g++)
set(CMAKE_SYSROOT "${PTZPORT_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${PTZPORT_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files only and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PTZPORT_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${PTZPORT_SYSROOT}/usr/lib/${PTZPORT_CROSS_TRIPLET}/pkgconfig:${PTZPORT_SYSROOT}/usr/lib/pkgconfig:${PTZPORT_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu -L looks up absolute paths (the dynamic loader, the libraries) in the
# sysroot first, then on the host.
find_program(PTZPORT_QEMU ${_ptz_qemu} NO_CMAKE_FIND_ROOT_PATH)
if(PTZPORT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PTZPORT_QEMU};-L;${PTZPORT_SYSROOT}")
endif()

# On armhf GCC notes, at every call passing certain aggregates by value,
# that GCC 7.1 changed how they are passed; the library, its programs and
# its tests are all built by this one compiler, so the note is noise.
if(PTZPORT_CROSS_ARCH STREQUAL armhf)
  string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
endif()
