// Small file-system helpers shared by the modules.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include <string>

#include "base/result.h"

namespace lodemark {

// Creates path and its missing parents with mode (under the umask). An existing directory is
// success; errors read "mkdir <path>: <reason>".
Status MakeDirs(const std::string& path, mode_t mode);

// A file time as nanoseconds since the epoch, saturated at the ends of 64 bits: a file's times
// may lie centuries away.
int64_t Nanos(const timespec& t);

}  // namespace lodemark
