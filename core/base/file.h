// Whole-file reads with file-system error texts ("open /x: no such file or
// directory").
#pragma once

#include <sys/types.h>

#include <string>

#include "core/base/error.h"

namespace tavro::base {

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and every missing parent with `mode` (before the umask).
// An existing folder is no error; an existing non-folder is
// "mkdir <path>: not a directory".
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace tavro::base
