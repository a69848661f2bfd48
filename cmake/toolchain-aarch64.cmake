# Cross build for 64-bit ARM phones on a Debian amd64 host with multiarch :arm64 packages
# (installed by tools/cross-arm64): the cross compiler from crossbuild-essential-arm64, the
# arm64 libraries in /usr/lib/aarch64-linux-gnu, the shared headers in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps every architecture's libraries under one root, told apart by the
# aarch64-linux-gnu directories, so packages are searched in / with that architecture and
# never in the host's x86_64-linux-gnu directories.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries (and GoogleTest's test discovery at build time) run under qemu-user. Their
# loader and libraries come from the :arm64 packages (libc6:arm64 and the others). qemu's -L
# prefix is not used: with it, qemu 7.2 hangs in fork().
find_program(LODEMARK_QEMU_AARCH64 qemu-aarch64)
if(LODEMARK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LODEMARK_QEMU_AARCH64}")
endif()
