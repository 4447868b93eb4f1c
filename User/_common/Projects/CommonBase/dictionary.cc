/*
 * Keeps entries in a sorted map behind a mutability flag and walks slash-separated paths through
 * nested dictionaries. Path reads and writes both start with SplitKeyPath. Reads then descend with
 * GetDictionary and give up at the first step that is not a dictionary, while writes recurse down
 * the path and store each level into its parent on the way back. Nested dictionaries are shared by
 * pointer, so copying one level leaves the levels below it common to both trees.
 */
#include "User/_common/Projects/CommonBase/dictionary.h"

namespace qx::common {

// Fills entries_ directly, because Set refuses on a dictionary built with mutable_ false.
DictionaryRef Dictionary::NewImmutable(std::map<std::string, Value> entries) {
  auto d = std::make_shared<Dictionary>(false);
  d->entries_ = std::move(entries);
  return d;
}

const Value* Dictionary::Get(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

DictionaryRef Dictionary::GetDictionary(const std::string& key) const {
  const Value* v = Get(key);
  if (v == nullptr) return nullptr;
  const DictionaryRef* d = std::get_if<DictionaryRef>(v);
  return d == nullptr ? nullptr : *d;
}

const std::string* Dictionary::GetString(const std::string& key) const {
  const Value* v = Get(key);
  return v == nullptr ? nullptr : std::get_if<std::string>(v);
}

bool Dictionary::Set(const std::string& key, Value value) {
  if (!mutable_) return false;
  entries_[key] = std::move(value);
  return true;
}

DictionaryRef Dictionary::MutableCopy() const {
  auto d = std::make_shared<Dictionary>(true);
  d->entries_ = entries_;
  return d;
}

std::vector<std::string> SplitKeyPath(const std::string& key_path) {
  std::vector<std::string> out;
  // "/a/b" starts at 1 and yields "a", "b"; "a//b" yields "a", "", "b", and "a/" ends with an
  // empty component. Both "" and "/" return no components.
  size_t start = key_path.empty() || key_path[0] != '/' ? 0 : 1;
  if (start >= key_path.size()) return out;
  for (;;) {
    size_t slash = key_path.find('/', start);
    out.push_back(key_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

bool EnumElements(const DictionaryRef& dict, const std::string& key_path, const EnumStep& step) {
  DictionaryRef reached = dict;
  std::vector<std::string> components = SplitKeyPath(key_path);
  for (size_t i = 0; i < components.size(); ++i) {
    int answer = step(components[i], i, reached);
    if (answer == 1) return true;
    if (answer != 0) return false;
    // Once null, reached stays null, yet the remaining components are still passed to step.
    reached = reached ? reached->GetDictionary(components[i]) : nullptr;
  }
  return true;
}

int GetComponentsAndLastValidDictionary_Step(const std::string& component, size_t index,
                                             const DictionaryRef& reached, ComponentsAndLastValidDictionary* out) {
  out->components.push_back(component);
  if (reached && reached->GetDictionary(component)) out->last_valid = static_cast<int64_t>(index);
  return 0;
}

std::optional<std::string> GetValueForPathCF(const DictionaryRef& dict, const std::string& key_path) {
  std::vector<std::string> components = SplitKeyPath(key_path);
  if (!dict || components.empty()) return std::nullopt;
  DictionaryRef reached = dict;
  // Stops one short of the end: for "a/b/c" only "a" and "b" must be dictionaries, and "c" is read
  // as text.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    reached = reached->GetDictionary(components[i]);
    if (!reached) return std::nullopt;
  }
  const std::string* text = reached->GetString(components.back());
  if (text == nullptr) return std::nullopt;
  return *text;
}

namespace {

// Rebuilds the path below `dict` with mutable dictionaries and stores the
// value at the last component; returns the (possibly new) dictionary.
DictionaryRef AddValueToDictionary(const DictionaryRef& dict, const std::vector<std::string>& components,
                                   size_t index, Value value) {
  // A dictionary that is already mutable is written in place, so everyone holding it sees the
  // change.
  DictionaryRef here = !dict ? Dictionary::NewMutable() : dict->is_mutable() ? dict : dict->MutableCopy();
  const std::string& key = components[index];
  if (index + 1 == components.size()) {
    here->Set(key, std::move(value));
    return here;
  }
  // GetDictionary gives null for a missing key or a value of another kind, so the recursion starts
  // a fresh dictionary and the Set below replaces what was there.
  DictionaryRef below = AddValueToDictionary(here->GetDictionary(key), components, index + 1, std::move(value));
  here->Set(key, below);
  return here;
}

}  // namespace

int SetValueForPathEx(DictionaryRef* dict, const std::string& key_path, Value value) {
  std::vector<std::string> components = SplitKeyPath(key_path);
  bool usable = !components.empty();
  // The whole path is checked before anything is written, so "a//b" fails without leaving a
  // half-made change in a shared mutable tree.
  for (const std::string& c : components) usable = usable && !c.empty();
  if (!usable) {
    dict->reset();
    return 0;
  }
  *dict = AddValueToDictionary(*dict, components, 0, std::move(value));
  return 1;
}

}  // namespace qx::common
