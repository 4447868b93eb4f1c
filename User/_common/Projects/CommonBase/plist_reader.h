// A minimal reader of XML property lists. The flat form reads one root
// dictionary whose values we read are integers and booleans. Other value types (strings, data,
// dates, nested containers) are kept only as "other" so that a key holding
// one of them reads as false. Anything malformed is an error, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "User/_common/Projects/CommonBase/dictionary.h"

namespace qx::plist {

struct Value {
  enum class Kind { kInteger, kBoolean, kOther };
  Kind kind = Kind::kOther;
  int64_t integer = 0;  // integers, and 1/0 for booleans
};

using Dictionary = std::map<std::string, Value>;

enum class ParseResult { kOk, kMalformed, kRootNotDictionary };

// Parses `text`; *out holds the root dictionary's entries on kOk.
ParseResult ParseXml(std::string_view text, Dictionary* out);

// Parses `text` into a whole tree whose root may be of any type. Real
// numbers, dates and data are kept as their text.
bool ParseXmlTree(std::string_view text, common::Value* out);

// A key counts as true when it holds a boolean true or an integer whose
// 32-bit signed value is nonzero; anything else, or no key, is false.
bool KeyIsTrue(const Dictionary& dict, const std::string& key);

}  // namespace qx::plist
