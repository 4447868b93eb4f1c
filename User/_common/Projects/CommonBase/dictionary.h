// A small property-list dictionary: text, integer, boolean, nested
// dictionary and array values under text keys. A dictionary is mutable or not; the
// path helpers replace immutable dictionaries on a path by mutable copies,
// as callers that got a shared, read-only tree expect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx::common {

class Dictionary;
using DictionaryRef = std::shared_ptr<Dictionary>;
struct Array;
using ArrayRef = std::shared_ptr<Array>;

using Value = std::variant<std::string, int64_t, bool, DictionaryRef, ArrayRef>;

struct Array {
  std::vector<Value> items;
};

class Dictionary {
 public:
  static DictionaryRef NewMutable() { return std::make_shared<Dictionary>(true); }
  static DictionaryRef NewImmutable(std::map<std::string, Value> entries);
  explicit Dictionary(bool is_mutable) : mutable_(is_mutable) {}

  bool is_mutable() const { return mutable_; }
  size_t size() const { return entries_.size(); }
  const Value* Get(const std::string& key) const;
  // The nested dictionary under `key`, or null when missing or of another kind.
  DictionaryRef GetDictionary(const std::string& key) const;
  const std::string* GetString(const std::string& key) const;
  // False for an immutable dictionary.
  bool Set(const std::string& key, Value value);
  // A shallow copy: nested dictionaries are shared.
  DictionaryRef MutableCopy() const;
  const std::map<std::string, Value>& entries() const { return entries_; }

 private:
  std::map<std::string, Value> entries_;
  bool mutable_;
};

// The components of a key path split at "/", a leading "/" skipped; empty
// components are kept so that a malformed path fails where it is used.
std::vector<std::string> SplitKeyPath(const std::string& key_path);

// The text at the end of `key_path`: none when a step is missing or not a
// dictionary, or when the final value is not text.
std::optional<std::string> GetValueForPathCF(const DictionaryRef& dict, const std::string& key_path);

// Stores `value` at `key_path`, creating missing dictionaries and replacing
// immutable ones (and non-dictionary values in the way) by mutable copies;
// *dict may be replaced, and a null *dict starts empty. Nonzero on success;
// on failure *dict is released and cleared.
int SetValueForPathEx(DictionaryRef* dict, const std::string& key_path, Value value);
inline int SetValueForPathCF(DictionaryRef* dict, const std::string& key_path, const std::string& text) {
  return SetValueForPathEx(dict, key_path, Value(text));
}
inline int SetValueForPath(DictionaryRef* dict, const std::string& key_path, const char* text) {
  return text == nullptr ? (dict->reset(), 0) : SetValueForPathEx(dict, key_path, Value(std::string(text)));
}

// One step of EnumElements: the component, its index and the dictionary
// reached so far (null once the path has left the tree). 0 goes on, 1 ends
// with success, anything else ends with failure.
using EnumStep = std::function<int(const std::string& component, size_t index, const DictionaryRef& reached)>;
// True when every step went on or one ended with success.
bool EnumElements(const DictionaryRef& dict, const std::string& key_path, const EnumStep& step);

// The step that collects the components and the index of the last one
// under which a dictionary exists (-1 when none does).
struct ComponentsAndLastValidDictionary {
  std::vector<std::string> components;
  int64_t last_valid = -1;
};
int GetComponentsAndLastValidDictionary_Step(const std::string& component, size_t index,
                                             const DictionaryRef& reached, ComponentsAndLastValidDictionary* out);

}  // namespace qx::common
