#include "tavro/services/settings/wildcard/pattern_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tavro/services/settings/wildcard/wildcard.h"

namespace tavro::services::wildcard {
namespace {

bool AnyMatch(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns) {
    if (Match(p, name)) return true;
  }
  return false;
}

// The set answers exactly as the single-pattern matcher over each of its
// patterns: random patterns and names over an alphabet of the characters
// that matter ("/", "*", "?", a two-byte code point, an invalid byte).
TEST(PatternSetTest, AgreesWithTheSinglePatternMatcher) {
  std::mt19937 rng(31);
  const char* alphabet[] = {"a", "b", "/", "*", "?", "\xc3\xa9", "\xff", "."};
  auto text = [&](int max_len, bool wild) {
    std::string s;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_len));
    for (int i = 0; i < n; ++i) {
      unsigned k = rng() % 8;
      if (!wild && (k == 3 || k == 4)) k = 0;
      s += alphabet[k];
    }
    return s;
  };
  int checked = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> patterns;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) patterns.push_back(text(9, true));
    PatternSet set(patterns);
    for (int j = 0; j < 40; ++j) {
      const std::string name = text(11, false);
      ASSERT_EQ(set.Matches(name), AnyMatch(patterns, name)) << "name " << name << " first pattern " << patterns[0];
      ++checked;
    }
  }
  EXPECT_EQ(checked, 60000);
}

TEST(PatternSetTest, EdgeCases) {
  EXPECT_FALSE(PatternSet({}).Matches(""));
  EXPECT_FALSE(PatternSet({}).Matches("/a"));
  EXPECT_TRUE(PatternSet({""}).Matches(""));
  EXPECT_FALSE(PatternSet({""}).Matches("/"));
  EXPECT_TRUE(PatternSet({"*"}).Matches(""));
  EXPECT_TRUE(PatternSet({"/x", "*"}).Matches("/any/thing"));
  PatternSet set({"/users/*/library", "/tmp/?.log", "/a/b*"});
  EXPECT_TRUE(set.Matches("/users/bob/library/caches/x"));
  EXPECT_FALSE(set.Matches("/users/bob/x/library"));
  EXPECT_TRUE(set.Matches("/tmp/\xc3\xa9.log"));
  EXPECT_FALSE(set.Matches("/tmp/ab.log"));
  EXPECT_TRUE(set.Matches("/a/bc/d/e"));
  EXPECT_FALSE(set.Matches("/a/c"));
}

// Names that need more states than are kept: the states are dropped and
// made again, and every answer stays right.
TEST(PatternSetTest, KeepsAnsweringPastItsStateBound) {
  const std::string deep = "/" + std::string(PatternSet::kMaxStates + 100, '?');
  PatternSet set({deep + "/x", "/a*b"});
  const std::string name = "/" + std::string(PatternSet::kMaxStates + 100, 'q');
  EXPECT_TRUE(set.Matches(name + "/x"));
  EXPECT_TRUE(set.Matches(name + "/x/y"));
  EXPECT_FALSE(set.Matches(name + "/y"));
  EXPECT_TRUE(set.Matches("/aqqb"));
  EXPECT_GT(set.Flushes(), 0u);
}

// The case that made scans crawl: many long patterns, each full of "*".
// Every name costs one step per code point once its states exist.
TEST(PatternSetTest, ManyLongPatternsFullOfStars) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 200; ++i) {
    std::string p = "/users/";
    for (int j = 0; j < 1000; ++j) p += (j % 3 == 0) ? "*" : std::string(1, static_cast<char>('a' + (i + j) % 26));
    patterns.push_back(p);
  }
  patterns.push_back("/users/carol/*");
  PatternSet set(patterns);
  for (int i = 0; i < 500; ++i) {
    const std::string name = "/users/bob/documents/file" + std::to_string(i) + ".txt";
    ASSERT_FALSE(set.Matches(name)) << name;
  }
  EXPECT_TRUE(set.Matches("/users/carol/notes/todo.txt"));
}

}  // namespace
}  // namespace tavro::services::wildcard
