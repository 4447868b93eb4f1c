// Fixture folders for the compat tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"

namespace tavro::compat::testing {

using TempDir = base::testing::TempDir;

}  // namespace tavro::compat::testing
