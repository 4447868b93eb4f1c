// Fixture folders for the platform tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "core/log/writer.h"

namespace tavro::platform::testing {

// A logger whose JSON lines are kept for inspection.
struct LogCapture {
  std::shared_ptr<log::MemoryWriter> sink = std::make_shared<log::MemoryWriter>();
  log::Logger logger{sink, {}};
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : sink->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
};

using TempDir = base::testing::TempDir;

}  // namespace tavro::platform::testing
