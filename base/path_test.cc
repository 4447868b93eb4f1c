/*
 * Pins the path rules with literal inputs and results.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tavro::base::path {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b", "a/b"},     {"a/b/", "a/b"},
      {"/../a", "/a"},    {"../../a", "../../a"}, {"a/../..", ".."}, {"./a/./b/.", "a/b"},
      {"/a/b/../../..", "/"}, {"abc/def/../ghi", "abc/ghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinDirBaseExt) {
  EXPECT_EQ(Join("/opt/t", "tavro.log"), "/opt/t/tavro.log");
  // A leading slash does not restart the path: the joined text "/opt/t///cdb/" is merely cleaned.
  EXPECT_EQ(Join("/opt/t/", "/cdb/"), "/opt/t/cdb");
  EXPECT_EQ(Join("", "x"), "x");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("tavro"), ".");
  // Split yields "./" here, which Clean reduces to ".".
  EXPECT_EQ(Dir("./tavro"), ".");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Ext("/a.b/c.tar.gz"), ".gz");
  // The scan stops at the last slash, so the folder's dot is not taken for an extension.
  EXPECT_EQ(Ext("/a.b/c"), "");
}

}  // namespace
}  // namespace tavro::base::path
