# Toolchain file for Debian s390x: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
# [-DPTZPORT_SYSROOT=DIR].  See cross-debian.cmake.
set(PTZPORT_CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
