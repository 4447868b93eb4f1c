/*
 * Tests the path policy mostly through one table: each row builds a policy from configured lists,
 * applies calls at run time and then asks about a single path. Separate tests check which log
 * lines the merging of a list writes, and the two path helpers directly. The rows pin down that
 * exceptions win over protection, that matching stops at separators, and that unusable paths
 * change nothing.
 */
#include "core/ap/fs_policy.h"

#include <gtest/gtest.h>

#include "core/ap/testing/log_capture.h"

namespace tavro::ap {
namespace {

using testing::LogCapture;

// One call made after construction. A false result has two meanings, newly added or unusable path,
// so rows rely on the final query to tell them apart.
struct Op {
  enum Kind { kProtect, kExcept } kind;
  std::string path;
  bool want;  // the call's result: already there
};

// The fields are used in order: both lists build the policy, ops run one after the other, and the
// query comes last.
struct PolicyCase {
  std::string name;
  std::vector<std::string> protect;
  std::vector<std::string> except;
  std::vector<Op> ops;
  std::string query;
  bool want;
};

TEST(FsPolicyTest, Table) {
  // Capitals and a trailing slash are deliberate input: the stored member is "/library/app".
  const std::vector<std::string> app = {"/Library/App/"};
  const std::vector<std::string> a = {"/a"};
  const std::vector<PolicyCase> cases = {
      // Normalisation: case, dots, repeated and trailing separators.
      {"lower-case member", app, {}, {}, "/library/app", true},
      {"upper-case path under member", app, {}, {}, "/LIBRARY/APP/data/x", true},
      {"dot elements", app, {}, {}, "/library/app/./data/../x", true},
      {"repeated separators", app, {}, {}, "//library///app//x/", true},
      {"dot-dot leaves member", app, {}, {}, "/library/app/../other", false},
      {"unicode lower-case", {"/Ünïcödé"}, {}, {}, "/üNÏCÖDÉ/f", true},
      {"invalid utf-8 kept", {"/bad\xff"}, {}, {}, "/BAD\xff/f", true},
      {"invalid utf-8 differs", {"/bad\xff"}, {}, {}, "/bad\xfe/f", false},
      // Prefix rule.
      {"sibling with longer name", app, {}, {}, "/library/application", false},
      {"parent of member", app, {}, {}, "/library", false},
      {"prefix needs a separator", {"/a/b"}, {}, {}, "/a/bc", false},
      // Unusable queries.
      {"empty path", a, {}, {}, "", false},
      {"relative path", a, {}, {}, "a/x", false},
      {"root", a, {}, {}, "/", false},
      {"empty set", {}, {}, {}, "/a/x", false},
      {"default configuration", {}, {"/tmp", "/private/tmp"}, {}, "/tmp/x", false},
      // Root and relative entries are never members.
      {"root not protectable", {"/", "relative"}, {}, {}, "/etc", false},
      // Overlapping members.
      {"member replaced by its parent", {"/a/b", "/a"}, {}, {}, "/a/c", true},
      {"member under member dropped", {"/a", "/A/B"}, {}, {}, "/a/b/x", true},
      {"duplicate after normalising", {"/a", "/A/"}, {}, {}, "/a", true},
      // Exceptions.
      {"under exception", a, {"/a/tmp"}, {}, "/a/tmp/f", false},
      {"exception itself", a, {"/a/tmp"}, {}, "/a/tmp", false},
      {"exception prefix rule", a, {"/a/tmp"}, {}, "/a/tmpx", true},
      {"exception equals member", a, {"/A"}, {}, "/a/x", false},
      {"exception outside member", a, {"/b"}, {}, "/a/x", true},
      // Protect and Except at run time.
      {"protect new", {}, {}, {{Op::kProtect, "/new", false}}, "/new/f", true},
      {"protect twice", {}, {}, {{Op::kProtect, "/new", false}, {Op::kProtect, "/NEW/", true}}, "/new", true},
      {"protect under member", a, {}, {{Op::kProtect, "/a/b", true}}, "/a/b", true},
      {"protect under exception", a, {"/a/tmp"}, {{Op::kProtect, "/a/tmp/x", false}}, "/a/tmp/x/f", false},
      {"protect unusable", {}, {}, {{Op::kProtect, "/", false}, {Op::kProtect, "rel", false}}, "/x", false},
      {"protect parent keeps child", {"/a/b"}, {}, {{Op::kProtect, "/a", false}}, "/a/c", true},
      {"except new", a, {}, {{Op::kExcept, "/a/t", false}}, "/a/t/f", false},
      {"except under exception", a, {"/a/t"}, {{Op::kExcept, "/a/t/u", true}}, "/a/t/u", false},
      {"except twice", a, {}, {{Op::kExcept, "/a/t", false}, {Op::kExcept, "/a/t", true}}, "/a/x", true},
      {"except unusable", a, {}, {{Op::kExcept, "/", false}}, "/a/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each row, so no row sees what another added.
    FsPolicy policy(FsPolicyConfig{c.protect, c.except}, log::Logger());
    for (const auto& op : c.ops) {
      const bool got = op.kind == Op::kProtect ? policy.Protect(op.path) : policy.Except(op.path);
      EXPECT_EQ(got, op.want) << op.path;
    }
    // Shows the state after all calls. In "protect under exception", Protect("/a/tmp/x") returns
    // false and adds the path, yet the query is still false because "/a/tmp" excepts everything
    // below it.
    EXPECT_EQ(policy.IsProtected(c.query), c.want) << c.query;
  }
}

TEST(FsPolicyTest, MergingLogsSkippedAndRedundantEntries) {
  LogCapture log;
  FsPolicy policy(FsPolicyConfig{{"/a/b", "/a", "relative", "/", "/A/B"}, {"/x"}}, log.Logger());
  // Five entries shrink to one: "/a/b" goes in, "/a" takes its place, two cannot be normalised,
  // and "/A/B" is already covered.
  EXPECT_EQ(policy.ProtectedCount(), 1);
  EXPECT_EQ(policy.ExceptedCount(), 1);
  EXPECT_TRUE(policy.IsProtected("/a/z"));

  auto lines = log.Lines();
  // Two lines echo the lists, then four come from "/a", "relative", "/" and "/A/B". An entry that
  // simply goes in, such as "/x", writes nothing.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].Level(), "debug");
  // The echo shows the entries as configured, before normalising and merging.
  EXPECT_EQ(lines[0].Msg(), "protected: /a/b,/a,relative,/,/A/B");
  EXPECT_EQ(lines[1].Msg(), "exceptions: /x");
  // /a replaces /a/b: redundant, so only a debug line.
  EXPECT_EQ(lines[2].Level(), "debug");
  EXPECT_EQ(lines[2].Msg(), "already included");
  // The path named is the member being removed, not the entry being read, which appears as the
  // parent.
  EXPECT_EQ(lines[2].Get("path"), "/a/b");
  EXPECT_EQ(lines[2].Get("parent"), "/a");
  EXPECT_EQ(lines[3].Level(), "warn");
  EXPECT_EQ(lines[3].Msg(), "skipping (failed to normalize)");
  // A warning carries the raw entry, since no normalised form exists.
  EXPECT_EQ(lines[3].Get("path"), "relative");
  EXPECT_EQ(lines[4].Msg(), "skipping (failed to normalize)");
  EXPECT_EQ(lines[4].Get("path"), "/");
  // /A/B lies under /a and is dropped.
  EXPECT_EQ(lines[5].Level(), "debug");
  EXPECT_EQ(lines[5].Msg(), "already included");
  // Debug lines carry the normalised form, hence lower case for the configured "/A/B".
  EXPECT_EQ(lines[5].Get("path"), "/a/b");
  EXPECT_EQ(lines[5].Get("parent"), "/a");
}

TEST(FsPolicyTest, DuplicateEntryLogsNormalisedPath) {
  LogCapture log;
  FsPolicy policy(FsPolicyConfig{{"/a", "/A/"}, {}}, log.Logger());
  EXPECT_EQ(policy.ProtectedCount(), 1);
  auto dup = log.Find("already included");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].Get("path"), "/a");
  // An exact duplicate is found by direct lookup before any parent is searched for, so the line
  // has no parent field.
  EXPECT_EQ(dup[0].Get("parent"), "<none>");
}

TEST(FsPolicyTest, NormalizeAndPrefixHelpers) {
  // Lower-casing comes first; then the double slash and "." vanish and ".." cancels "baz".
  EXPECT_EQ(NormalizePath("/Foo//Bar/./baz/../").value_or("-"), "/foo/bar");
  EXPECT_FALSE(NormalizePath("/").has_value());
  // Climbing above the root stays at the root, which is refused like "/" itself.
  EXPECT_FALSE(NormalizePath("/..").has_value());
  EXPECT_FALSE(NormalizePath("foo/bar").has_value());
  EXPECT_FALSE(NormalizePath("").has_value());
  EXPECT_TRUE(PathHasPrefix("/a/b", "/a"));
  // A path must be longer than the prefix; equality is handled by the set lookup instead.
  EXPECT_FALSE(PathHasPrefix("/a", "/a"));
  // The text matches, but the next character is "c" and not a separator.
  EXPECT_FALSE(PathHasPrefix("/a/bc", "/a/b"));
}

}  // namespace
}  // namespace tavro::ap
