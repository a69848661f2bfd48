# yaml-cpp for the cross builds. Debian's libyaml-cpp-dev cannot be installed for a second
# architecture (it is not Multi-Arch: same), so tools/cross extracts the static library of
# libyaml-cpp-dev:<arch> into a directory of the build, named by LODEMARK_CROSS_DEPS, and the
# architecture-independent headers come from the host's libyaml-cpp-dev. Used through
# -Dyaml-cpp_DIR=<this directory>.
find_library(YAML_CPP_CROSS_ARCHIVE NAMES libyaml-cpp.a
  PATHS "${LODEMARK_CROSS_DEPS}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h PATHS /usr/include NO_DEFAULT_PATH)
if(NOT YAML_CPP_CROSS_ARCHIVE OR NOT YAML_CPP_INCLUDE_DIR)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE
    "needs libyaml-cpp-dev for ${CMAKE_LIBRARY_ARCHITECTURE} extracted under LODEMARK_CROSS_DEPS and the host's libyaml-cpp-dev; run tools/cross")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${YAML_CPP_CROSS_ARCHIVE}"
    INTERFACE_INCLUDE_DIRECTORIES "${YAML_CPP_INCLUDE_DIR}")
endif()
set(yaml-cpp_FOUND TRUE)
