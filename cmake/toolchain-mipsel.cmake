# Toolchain file for Debian mipsel: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
# [-DPTZPORT_SYSROOT=DIR].  See cross-debian.cmake.
set(PTZPORT_CROSS_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
