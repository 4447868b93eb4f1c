// Configuration records of the quarantine store (table services.quarantine).
#pragma once

#include <cstdint>
#include <string>

namespace tavro::quarantine {

struct SdkConfig {
  std::string lib;  // "lib"
};

struct Config {
  SdkConfig sdk;       // "sdk"
  std::string folder;  // "location"
  // "max_file_size": the largest file, in bytes, that is moved into the
  // store; a larger one is refused and stays where it is. The store copies
  // a file's apparent size, so without a bound one sparse file could fill
  // the disk. 0 or absent: the scanner's maximum file size
  // (services.scan.max_file_size), since a larger file is never scanned.
  int64_t max_file_size = 0;
};

// The limit when neither the configuration nor the scanner gives one: the
// scanner's own default.
inline constexpr int64_t kDefaultMaxFileSize = int64_t{1} << 30;

// The largest file the store takes: the configured one, else the scanner's
// maximum file size, else kDefaultMaxFileSize.
inline int64_t MaxFileSize(const Config& config, int64_t scanner_max_file_size) {
  if (config.max_file_size > 0) return config.max_file_size;
  if (scanner_max_file_size > 0) return scanner_max_file_size;
  return kDefaultMaxFileSize;
}

}  // namespace tavro::quarantine
