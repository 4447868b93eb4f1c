/*
 * Checks the compiled index in two ways: against a fixed table of expected answers, and against a
 * slow reference that asks platform::AbsPathInDir and wildcard::Match about one entry after
 * another. Both tests build their map through Entries, construct an ExclusionIndex from it and put
 * paths to Covers. The random test compares 30 paths with each of 1000 small lists.
 */
#include "tavro/services/settings/exclusion_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/platform/filters.h"
#include "tavro/services/settings/exclusions.h"
#include "tavro/services/settings/wildcard/wildcard.h"

namespace tavro::services {
namespace {

// The given text becomes ipath unchanged, so callers must pass it in lower case. A path listed
// twice leaves one entry, the later one.
std::map<std::string, ExcludedPathInfo> Entries(const std::vector<std::pair<std::string, bool>>& list) {
  std::map<std::string, ExcludedPathInfo> out;
  for (const auto& [path, wild] : list) {
    ExcludedPathInfo e;
    e.ipath = path;
    e.is_wildcard = wild;
    out[path] = e;
  }
  return out;
}

// What the filter answered before the entries were compiled: every entry
// looked at in turn.
bool OneByOne(const std::map<std::string, ExcludedPathInfo>& entries, const std::string& path) {
  for (const auto& [key, e] : entries) {
    // A pattern is tried as a literal path too, just as the index files every non-empty entry in
    // its tables whether or not it is a wildcard.
    if (platform::AbsPathInDir(path, e.ipath)) return true;
    if (e.is_wildcard && wildcard::Match(e.ipath, path)) return true;
  }
  return false;
}

// The near misses fix the boundaries: "/users/bob/workshop" begins with an entry's text but not at
// a component end, and "/users/al/x/library" shows that "*" does not cross a "/".
TEST(ExclusionIndexTest, Table) {
  const auto entries = Entries({{"/users/bob/work", false},
                                {"/tmp/", false},
                                {"/users/*/library", true},
                                {"/data/?.bin", true}});
  ExclusionIndex index(entries);
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/users/bob/work", true},   {"/users/bob/work/a", true}, {"/users/bob/workshop", false},
      {"/users/bob", false},       {"/tmp", true},              {"/tmp/", true},
      {"/tmp/x/y", true},          {"/tmpx", false},            {"/users/al/library/x", true},
      {"/users/al/x/library", false}, {"/data/a.bin", true},    {"/data/ab.bin", false},
      {"", false},                 {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(index.Covers(c.path), c.want) << c.path;
}

// The compiled entries answer as looking at each entry in turn did.
TEST(ExclusionIndexTest, AgreesWithEveryEntryInTurn) {
  // The fixed seed gives the same lists and paths on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  // So few letters, with "/" listed twice, make shared prefixes and doubled or trailing slashes
  // common.
  const char* parts[] = {"a", "b", "/", "*", "?", "ab", "/"};
  auto text = [&](bool wild) {
    std::string s = "/";
    const int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      unsigned k = rng() % 7;
      if (!wild && (k == 3 || k == 4)) k = 0;
      s += parts[k];
    }
    return s;
  };
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::pair<std::string, bool>> list;
    for (int i = 0; i < 4; ++i) {
      std::string p = text(true);
      list.push_back({p, p.find_first_of("*?") != std::string::npos});
    }
    const auto entries = Entries(list);
    ExclusionIndex index(entries);
    for (int j = 0; j < 30; ++j) {
      const std::string path = text(false);
      ASSERT_EQ(index.Covers(path), OneByOne(entries, path)) << path << " first entry " << list[0].first;
    }
  }
}

}  // namespace
}  // namespace tavro::services
