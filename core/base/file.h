// Whole-file reads with file-system error texts ("open /x: no such file or
// directory").
#pragma once

#include <string>

#include "core/base/error.h"

namespace tavro::base {

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

}  // namespace tavro::base
