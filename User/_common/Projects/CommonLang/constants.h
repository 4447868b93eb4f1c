// The product constants: one table of key paths and default values, the
// values derived from them, and the constants dictionary built from the
// table on request (for the authorisation helper).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "User/_common/Projects/CommonBase/dictionary.h"

namespace qx::common {

struct ConstantRow {
  const char* key_path;
  const char* value;
};
// The rows of the table, in order.
const std::vector<ConstantRow>& LangConstantsTable();

struct Constants {
  // Every row's value under its key path.
  std::vector<std::pair<std::string, std::string>> values;
  std::string name_driver_av;  // the driver's identifier with "." turned into "_"
  uint32_t flags_product = 0;  // "Product/Flags" read as hexadecimal
  // Process names never scanned: {name, enabled}.
  std::vector<std::pair<std::string, bool>> excluded_scan_av;
  DictionaryRef dictionary;  // only when built with the dictionary

  // The value of a row, or none for a key path outside the table.
  std::optional<std::string> Get(const std::string& key_path) const;
};

// Once per process; false when the constants could not be made (the next
// call tries again).
bool InitConstants();
// Builds a fresh set, with the dictionary when asked.
std::optional<Constants> InitConstants_Base(bool with_dictionary);
bool ConstantsInitialized();
// The process' constants; InitConstants first.
const Constants& TheConstants();
// Always 12: the constants are read from the table, never from a file.
int GetInitializationFlags();

// The "Rights" dictionary and the authorisation helper's error log path
// ("<errors folder>/<helper id>.log", at most 1024 characters). 0, 12 when
// the dictionary cannot be built, -2 when "Rights" is not a dictionary, 63
// when the path is too long.
int InitConstantsForAuthHelp(DictionaryRef* rights, std::string* log_path);
// "SavePreferences", "Quarantine" and "Rename" name their rights; any other
// command none.
std::optional<std::string> RightNameForCommand(const std::string& command);

}  // namespace qx::common
