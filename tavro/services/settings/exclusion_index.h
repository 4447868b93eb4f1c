// The path exclusions of one list as the filter reads them, built once per
// change of the list: Covers answers for a lower-case path in time linear in
// the path, whatever the number and length of the entries.
//
// A path is covered when it is at or beneath an entry's path (the rule of
// platform::AbsPathInDir; an entry ending in "/" also covers the path
// without it) or matches the pattern of an entry that is one
// (wildcard::Match). Each prefix of the path that ends before a "/" is
// looked up by a hash carried along the path; the patterns run together as
// one automaton (wildcard::PatternSet).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavro/services/settings/wildcard/pattern_set.h"

namespace tavro::services {

struct ExcludedPathInfo;

class ExclusionIndex {
 public:
  // The entries by their lower-case path (ExcludedPathInfo::ipath).
  explicit ExclusionIndex(const std::map<std::string, ExcludedPathInfo>& entries);

  bool Covers(std::string_view path) const;

 private:
  // Entries by the hash of their path; several share a hash rarely.
  using Table = std::unordered_map<uint64_t, std::vector<std::string>>;
  static bool Has(const Table& t, uint64_t hash, std::string_view head, bool slash);

  Table plain_;    // entries not ending in "/"
  Table slashed_;  // entries ending in "/"
  bool empty_entry_ = false;
  wildcard::PatternSet patterns_;
};

}  // namespace tavro::services
