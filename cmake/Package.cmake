# The Debian package, built by `cmake --build <dir> --target package` (`make package`): what
# `cmake --install` installs, under /usr. The library dependencies are computed by
# dpkg-shlibdeps from the program's own links, so they follow whatever the build linked;
# libsystemd, which the program loads only when a pass goes on the bus, is named here.
set(LODEMARK_MAINTAINER "lodemark developers <lodemark@example.org>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodemark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LODEMARK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "geotag new photos on a Linux phone")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libsystemd0)
# -install and -uninstall drive the systemd user manager through systemctl.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
# Positioning on systems without the GeoClue 0.x providers.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS geoclue-2.0)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The control file's Description: the summary above, then this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Each run of lodemark is one short pass: it finds the JPEG pictures taken
recently that carry no GPS position, switches positioning on through the
GeoClue 0.x providers on the session D-Bus (or, where there are none, the
GeoClue 2 service on the system bus) only when one needs a position,
writes an Exif GPS block into each picture atomically (keeping its permission
bits and modification time), posts at most one desktop notification, and
exits. Its -install option sets up a systemd user timer that runs a pass every
few minutes.")

# A cross build packages for the phone's architecture, not the build machine's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

set(CPACK_SOURCE_GENERATOR "")
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
