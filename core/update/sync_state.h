// The ".sync" state file of a definitions location: which of the folders
// "dba" and "dbb" is current, and the definitions state of that folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/update/def_state.h"

namespace tavro::update {

inline constexpr const char* kFolderA = "dba";
inline constexpr const char* kFolderB = "dbb";
inline constexpr const char* kSyncFile = ".sync";

struct SyncState {
  DefState def;             // "defver", "timestamp"
  base::Error def_error;    // met reading the current folder's state; never stored
  std::string current = kFolderA;  // "current"
  std::string next = kFolderB;     // "next"
};

// Decodes the TOML text over `state` (absent keys keep their value) and
// checks that current and next are "dba" and "dbb" in some order. defver
// and timestamp are checked for their types but not used.
base::Error DecodeSyncState(std::string_view text, SyncState* state);

// The file's text: defver, timestamp (UTC, whole seconds), current, next.
std::string EncodeSyncState(const SyncState& state);

// Reads the state of `location`: creates the location (one level) when
// missing, takes the defaults without a state file, then reads the current
// folder's update.txt into def (or def_error). A state naming any folder
// but "dba" and "dbb" is refused before anything is read.
base::Result<SyncState> LoadSyncState(const std::string& location);

// Writes location/.sync through a temporary file and a rename, so that the
// file is always either the old or the new state.
base::Error FlushSyncState(const std::string& location, const SyncState& state);

}  // namespace tavro::update
