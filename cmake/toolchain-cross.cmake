# What the cross builds for phones share (cmake/toolchain-aarch64.cmake for arm64,
# cmake/toolchain-armhf.cmake for 32-bit ARM), on a Debian amd64 host with multiarch packages
# of the target architecture (installed by tools/cross): the cross compiler from
# crossbuild-essential-<arch>, the target's libraries in /usr/lib/<triplet>, the shared headers
# in /usr/include. The including file sets CMAKE_SYSTEM_PROCESSOR, LODEMARK_CROSS_TRIPLET and
# LODEMARK_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${LODEMARK_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${LODEMARK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LODEMARK_CROSS_TRIPLET}-g++)

# Multiarch keeps every architecture's libraries under one root, told apart by the triplet's
# directories, so packages are searched in / with that architecture and never in the host's
# x86_64-linux-gnu directories.
set(CMAKE_FIND_ROOT_PATH /usr/${LODEMARK_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${LODEMARK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries (and GoogleTest's test discovery at build time) run under qemu-user. Their
# loader and libraries come from the multiarch packages (libc6:<arch> and the others). qemu's
# -L prefix is not used: with it, qemu 7.2 hangs in fork().
find_program(LODEMARK_QEMU_${LODEMARK_CROSS_QEMU} ${LODEMARK_CROSS_QEMU})
if(LODEMARK_QEMU_${LODEMARK_CROSS_QEMU})
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LODEMARK_QEMU_${LODEMARK_CROSS_QEMU}}")
endif()
