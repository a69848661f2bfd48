# Cross build for 32-bit ARM phones with a hard-float userland (Debian armhf: ARMv7-A, VFPv3,
# Thumb-2), such as Sailfish OS's armv7hl; see cmake/toolchain-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LODEMARK_CROSS_TRIPLET arm-linux-gnueabihf)
set(LODEMARK_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
