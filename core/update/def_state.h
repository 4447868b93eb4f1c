// The state of one definitions folder, read from the update.txt that the
// updater library writes into its "Plugins" folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tavro::update {

struct DefState {
  std::string Version;  // "defver"
  base::Time Timestamp;  // "timestamp"
  bool operator==(const DefState&) const = default;
};

// Reads folder/Plugins/update.txt: a "Version: " line and an
// "Update time GMT:" line (seconds since 1970, UTC); later lines replace
// earlier ones. Without both: "failed to parse update file".
base::Result<DefState> LoadDefState(const std::string& folder);

// The same over the file's text.
base::Result<DefState> ParseDefState(std::string_view text);

}  // namespace tavro::update
