// Small file-system helpers shared by the modules.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace lodemark {

// Creates path and its missing parents with mode (under the umask). An existing directory is
// success; errors read "mkdir <path>: <reason>".
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace lodemark
