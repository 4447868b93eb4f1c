#include "tavro/services/settings/exclusion_index.h"

#include "tavro/services/settings/exclusions.h"

namespace tavro::services {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Fnv(uint64_t h, char c) { return (h ^ static_cast<uint8_t>(c)) * kFnvPrime; }

uint64_t Fnv(std::string_view s) {
  uint64_t h = kFnvOffset;
  for (char c : s) h = Fnv(h, c);
  return h;
}

std::vector<std::string> Patterns(const std::map<std::string, ExcludedPathInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& [key, e] : entries) {
    if (e.is_wildcard) out.push_back(e.ipath);
  }
  return out;
}

}  // namespace

ExclusionIndex::ExclusionIndex(const std::map<std::string, ExcludedPathInfo>& entries)
    : patterns_(Patterns(entries)) {
  for (const auto& [key, e] : entries) {
    if (e.ipath.empty()) {
      empty_entry_ = true;
      continue;
    }
    Table& t = e.ipath.back() == '/' ? slashed_ : plain_;
    t[Fnv(e.ipath)].push_back(e.ipath);
  }
}

// Whether `t` holds `head`, followed by "/" when `slash`, under `hash`.
bool ExclusionIndex::Has(const Table& t, uint64_t hash, std::string_view head, bool slash) {
  auto it = t.find(hash);
  if (it == t.end()) return false;
  for (const std::string& e : it->second) {
    if (e.size() != head.size() + (slash ? 1 : 0)) continue;
    if (std::string_view(e).substr(0, head.size()) == head && (!slash || e.back() == '/')) return true;
  }
  return false;
}

bool ExclusionIndex::Covers(std::string_view path) const {
  if (path.empty()) return empty_entry_ || patterns_.Matches(path);
  uint64_t h = kFnvOffset;
  for (size_t i = 0; i <= path.size(); ++i) {
    const bool end = i == path.size();
    if (end || path[i] == '/') {
      const std::string_view head = path.substr(0, i);
      // An entry at this prefix: the path is it, or lies beneath it.
      if (!head.empty() && Has(plain_, h, head, false)) return true;
      // An entry ending in "/" covers what begins with it, and the path
      // without that "/".
      if (!slashed_.empty() && Has(slashed_, Fnv(h, '/'), head, true)) return true;
    }
    if (!end) h = Fnv(h, path[i]);
  }
  return patterns_.Matches(path);
}

}  // namespace tavro::services
