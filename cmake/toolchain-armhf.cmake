# Toolchain file for Debian armhf: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# [-DPTZPORT_SYSROOT=DIR].  See cross-debian.cmake.
set(PTZPORT_CROSS_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
