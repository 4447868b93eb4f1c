/*
 * Loads a property list file into a value tree and picks typed values out of its dictionaries. The
 * string and dictionary getters share one lookup that also checks the type, while the number
 * getters look at the value themselves because they accept several types. Nothing here throws for
 * a missing key, a wrong type or a null dictionary; the answer is null, empty or 0.
 */
#include "User/_common/Projects/CommonBase/plist_values.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "User/_common/Projects/CommonBase/plist_reader.h"

namespace qx::common {
namespace {

// The parser keeps real numbers, dates and data as text, so they pass as kString here.
bool IsType(const Value& v, PlistType type) {
  switch (type) {
    case PlistType::kAny:
      return true;
    case PlistType::kString:
      return std::holds_alternative<std::string>(v);
    case PlistType::kInteger:
      return std::holds_alternative<int64_t>(v);
    case PlistType::kBoolean:
      return std::holds_alternative<bool>(v);
    case PlistType::kDictionary:
      return std::holds_alternative<DictionaryRef>(v);
    case PlistType::kArray:
      return std::holds_alternative<ArrayRef>(v);
  }
  return false;
}

}  // namespace

int LoadPlistEx(const std::string& path, Value* out, PlistType type) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : -1;
  std::string text;
  char buf[4096];
  // Collects the whole file before parsing. A folder can be opened read-only, so it fails only
  // here, with EISDIR; a read broken off by a signal is repeated.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno != 0 ? errno : -1;
      close(fd);
      return err;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  Value v;
  if (!plist::ParseXmlTree(text, &v)) return -3;
  // Tested before *out is touched, so a caller's value survives a wrong type just as it does a
  // parse error.
  if (!IsType(v, type)) return -4;
  *out = std::move(v);
  return 0;
}

const Value* GetValueFromDictionary(const DictionaryRef& dict, const std::string& key, PlistType type) {
  if (!dict) return nullptr;
  const Value* v = dict->Get(key);
  return v != nullptr && IsType(*v, type) ? v : nullptr;
}

const std::string* GetStringValue(const DictionaryRef& dict, const std::string& key) {
  const Value* v = GetValueFromDictionary(dict, key, PlistType::kString);
  return v == nullptr ? nullptr : std::get_if<std::string>(v);
}

DictionaryRef GetDictionaryValue(const DictionaryRef& dict, const std::string& key) {
  const Value* v = GetValueFromDictionary(dict, key, PlistType::kDictionary);
  return v == nullptr ? nullptr : std::get<DictionaryRef>(*v);
}

std::optional<std::string> GetStringValueToCStr(const DictionaryRef& dict, const std::string& key) {
  const std::string* s = GetStringValue(dict, key);
  if (s == nullptr) return std::nullopt;
  return *s;
}

int32_t GetNumbeOrBoolValueErr(const DictionaryRef& dict, const std::string& key, int* err) {
  int ignored = 0;
  // Binds to a local when err is null, so the code below can set e without testing again.
  int& e = err != nullptr ? *err : ignored;
  e = 0;
  if (!dict) {
    e = EINVAL;
    return 0;
  }
  const Value* v = dict->Get(key);
  if (v == nullptr) {
    e = ENOENT;
    return 0;
  }
  // Keeps the low 32 bits: 4294967297 is 2^32 + 1 and gives 1, still with error 0.
  if (const int64_t* n = std::get_if<int64_t>(v)) return static_cast<int32_t>(static_cast<uint64_t>(*n));
  if (const bool* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  e = EINVAL;
  return 0;
}

int32_t GetNumbeOrBoolValue(const DictionaryRef& dict, const std::string& key) {
  return GetNumbeOrBoolValueErr(dict, key, nullptr);
}

int64_t CFStringToNumber(const std::string& text, int base) {
  // from_chars requires a base from 2 to 36.
  if (text.empty() || base < 2 || base > 36) return 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no leading "+".
  if (*begin == '+') ++begin;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(begin, end, n, base);
  // White space is not skipped, so "12 " stops before the end and gives 0; overflow sets ec and
  // gives 0 too.
  if (ec != std::errc() || p != end) return 0;
  return n;
}

// Returns all 64 bits, unlike the getters above. A result of 0 does not tell a stored zero from a
// missing or unreadable value.
int64_t GetNumberValueAnyway(const DictionaryRef& dict, const std::string& key) {
  if (!dict) return 0;
  const Value* v = dict->Get(key);
  if (v == nullptr) return 0;
  if (const int64_t* n = std::get_if<int64_t>(v)) return *n;
  if (const bool* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  if (const std::string* s = std::get_if<std::string>(v)) return CFStringToNumber(*s, 10);
  return 0;
}

// Joins without looking at the parts: "/a/" and "b" give "/a//b".
std::string CreateCFPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

}  // namespace qx::common
