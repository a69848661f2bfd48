# yaml-cpp for the arm64 cross build. Debian's libyaml-cpp-dev cannot be installed for a
# second architecture (it is not Multi-Arch: same), so tools/cross-arm64 extracts the static
# library of libyaml-cpp-dev:arm64 into a directory of the build, named by
# LODEMARK_ARM64_DEPS, and the architecture-independent headers come from the host's
# libyaml-cpp-dev. Used through -Dyaml-cpp_DIR=<this directory>.
find_library(YAML_CPP_ARM64_ARCHIVE NAMES libyaml-cpp.a
  PATHS "${LODEMARK_ARM64_DEPS}/usr/lib/aarch64-linux-gnu" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h PATHS /usr/include NO_DEFAULT_PATH)
if(NOT YAML_CPP_ARM64_ARCHIVE OR NOT YAML_CPP_INCLUDE_DIR)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE
    "needs libyaml-cpp-dev:arm64 extracted under LODEMARK_ARM64_DEPS and the host's libyaml-cpp-dev; run tools/cross-arm64")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${YAML_CPP_ARM64_ARCHIVE}"
    INTERFACE_INCLUDE_DIRECTORIES "${YAML_CPP_INCLUDE_DIR}")
endif()
set(yaml-cpp_FOUND TRUE)
