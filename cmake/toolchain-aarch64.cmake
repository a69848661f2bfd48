# Cross build for 64-bit ARM phones (Debian arm64); see cmake/toolchain-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LODEMARK_CROSS_TRIPLET aarch64-linux-gnu)
set(LODEMARK_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
