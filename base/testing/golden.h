// Golden files of stored and wire forms; with
// TAVRO_UPDATE_GOLDEN=1 set, a comparison writes what it got first.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavro::base::testing {

inline std::string GoldenFile(const std::string& path, const std::string& got) {
  if (const char* u = std::getenv("TAVRO_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavro::base::testing
