#include "tavro/services/settings/wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::services::wildcard {
namespace {

TEST(WildcardTest, Table) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  } cases[] = {
      // The table every exclusion pattern is held to.
      {"/users/*/library", "/users/bob/library", true},
      {"/users/*/library", "/users/bob/library/caches/x", true},
      {"/users/*/library", "/users/bob/x/library", false},
      {"/users/*", "/users/bob/deep/file", true},
      {"/users/*", "/users", false},
      {"/users/*", "/users/", true},
      {"/users/bob", "/users/bob/x", true},
      {"/users/bob", "/users/bobby", false},
      {"/tmp/?.log", "/tmp/a.log", true},
      {"/tmp/a?", "/tmp/a", false},
      {"/tmp/?", "/tmp//", false},
      {"", "", true},

      // The empty pattern names nothing, "*" everything.
      {"", "/", false},
      {"", "a", false},
      {"*", "", true},
      {"*", "/any/path", true},
      // A "*" inside the pattern stays in one element and may be empty.
      {"/a/*.log", "/a/.log", true},
      {"/a/*.log", "/a/x.log", true},
      {"/a/*.log", "/a/b/x.log", false},
      {"/a/*/c", "/a//c", true},
      {"/a/*b*/c", "/a/xbx/c", true},
      {"/a/*b*/c", "/a/xx/c", false},
      // After "*" the run ends at "/", and the next pattern code point must be
      // that "/".
      {"/a*x", "/ab/x", false},
      {"/a*/x", "/ab/x", true},
      // The last "*" crosses folders.
      {"/a/b*", "/a/bc/d/e", true},
      {"/a/b*", "/a/c", false},
      // "?" is one code point, not one byte, and never "/".
      {"/tmp/?", "/tmp/\xc3\xa9", true},
      {"/tmp/??", "/tmp/\xc3\xa9", false},
      {"/tmp/?", "/tmp/ab", false},
      {"/tmp/?/x", "/tmp///x", false},
      // Beneath the named path, but not a longer name.
      {"/a/b?", "/a/bc/more", true},
      {"/a/b?", "/a/bcd", false},
      {"/a/", "/a/", true},
      {"/a", "/a/", true},
      // No case folding here: the filter lowers both sides first.
      {"/Users/*", "/users/bob", false},
      // Invalid UTF-8 bytes compare as themselves.
      {"/x/\xff", "/x/\xff", true},
      {"/x/\xff", "/x/\xfe", false},
      {"/x/?", "/x/\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

// A pattern made to blow up a backtracking matcher ends at once.
TEST(WildcardTest, HostilePatternIsBounded) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "*b/c";
  const std::string name = std::string(4000, 'a') + "/c";
  EXPECT_FALSE(Match(pattern, name));
  EXPECT_TRUE(Match(pattern, std::string(4000, 'a') + "b/c"));
}

}  // namespace
}  // namespace tavro::services::wildcard
