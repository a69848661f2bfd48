# yaml-cpp for the arm64 cross build. Debian's libyaml-cpp-dev cannot be installed for a
# second architecture (it is not Multi-Arch: same), so the cross build takes the arm64 runtime
# library from libyaml-cpp0.7:arm64 and the architecture-independent headers of the host's
# libyaml-cpp-dev. Used through -Dyaml-cpp_DIR=<this directory> (tools/cross-arm64).
find_library(YAML_CPP_ARM64_LIBRARY NAMES libyaml-cpp.so.0.7 yaml-cpp
  PATHS /usr/lib/aarch64-linux-gnu NO_DEFAULT_PATH)
find_path(YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h PATHS /usr/include NO_DEFAULT_PATH)
if(NOT YAML_CPP_ARM64_LIBRARY OR NOT YAML_CPP_INCLUDE_DIR)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE
    "needs libyaml-cpp0.7:arm64 and libyaml-cpp-dev (for the headers); run tools/cross-arm64")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${YAML_CPP_ARM64_LIBRARY}"
    IMPORTED_SONAME libyaml-cpp.so.0.7
    INTERFACE_INCLUDE_DIRECTORIES "${YAML_CPP_INCLUDE_DIR}")
endif()
set(yaml-cpp_FOUND TRUE)
