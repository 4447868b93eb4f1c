// Reading property-list files and typed values out of our dictionary, as
// the support layer's callers expect them from the framework helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "User/_common/Projects/CommonBase/dictionary.h"

namespace qx::common {

// The kinds a value may be asked for; kAny takes whatever the file holds.
enum class PlistType { kAny = 0, kString, kInteger, kBoolean, kDictionary, kArray };

// Reads an XML property list file into *out. 0; -4 when its root is not
// of `type`; -3 when it cannot be parsed; the read's errno (-1 when there
// is none).
int LoadPlistEx(const std::string& path, Value* out, PlistType type);

// The value under `key` when it is of `type` (any type for kAny); null
// otherwise, and for a null dictionary.
const Value* GetValueFromDictionary(const DictionaryRef& dict, const std::string& key, PlistType type);
const std::string* GetStringValue(const DictionaryRef& dict, const std::string& key);
DictionaryRef GetDictionaryValue(const DictionaryRef& dict, const std::string& key);
// The text under `key` as a copy; none when missing or not text.
std::optional<std::string> GetStringValueToCStr(const DictionaryRef& dict, const std::string& key);

// An integer gives its 32-bit value and a boolean 0 or 1, with *err 0;
// another type gives 0 with EINVAL, a missing key 0 with ENOENT, a null
// dictionary EINVAL.
int32_t GetNumbeOrBoolValueErr(const DictionaryRef& dict, const std::string& key, int* err);
int32_t GetNumbeOrBoolValue(const DictionaryRef& dict, const std::string& key);
// An integer, a boolean, or a text read whole as a decimal integer (a text
// that overflows, or is not a number, gives 0); anything else 0.
int64_t GetNumberValueAnyway(const DictionaryRef& dict, const std::string& key);
// The whole text read as a number in `base`; 0 when empty or not fully
// numeric.
int64_t CFStringToNumber(const std::string& text, int base);
// folder + "/" + name.
std::string CreateCFPath(const std::string& folder, const std::string& name);

}  // namespace qx::common
