/*
 * Checks the trie on its own first, then the two lists of the outer class. Trie lookups run from a
 * table of queries against four stored paths. The other tests take one object through switching,
 * adding and clearing, so each expectation depends on the steps before it.
 */
#include "src/Varrowin/common/EndpointSecurityExceptions.h"

#include <gtest/gtest.h>

namespace {

struct Lookup {
  const char* query;
  bool result;
  uint64_t ancestors, deepest;
};

TEST(PathTrieTest, LookupsOnComponentBoundariesIgnoringCase) {
  qx::PathTrie t;
  t.insert_impl("/Users/A", 4, ~0ull);
  t.insert_impl("/users/a/b", 1, ~0ull);
  // The trailing slash is dropped on insert, so the query /tmp finds this entry.
  t.insert_impl("/tmp/", 2, ~0ull);
  // Shares its nodes with /tmp but ends inside that component, so /tmp/x reports 2 and not 8.
  t.insert_impl("/tm", 8, ~0ull);
  const Lookup cases[] = {
      {"/USERS/A/B/c.txt", false, 4, 1}, {"/users/a", true, 0, 4},  {"/users/ab", false, 0, 0},
      {"/users/a/b", true, 4, 1},        {"/tmp/x", false, 0, 2},   {"/tmp", true, 0, 2},
      {"/tm", true, 0, 8},               {"", false, 0, 0},         {"/other", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting at 99 shows that ancestors is reset even for an empty query. deep starts at 0
    // because find_impl() relies on that.
    uint64_t anc = 99, deep = 0;
    EXPECT_EQ(t.find_impl(&anc, &deep, c.query), c.result) << c.query;
    EXPECT_EQ(anc, c.ancestors) << c.query;
    EXPECT_EQ(deep, c.deepest) << c.query;
  }
}

TEST(PathTrieTest, ClearingFlagsPrunesTheBranch) {
  qx::PathTrie t;
  // Taken as the baseline because the root node is counted too.
  size_t empty = t.NodeCount();
  t.insert_impl("/a/bc", 3, 3);
  EXPECT_GT(t.NodeCount(), empty);
  t.insert_impl("/a/bc", 0, 3);
  EXPECT_EQ(t.NodeCount(), empty);
  uint64_t anc = 0, deep = 0;
  EXPECT_FALSE(t.find_impl(&anc, &deep, "/a/bc"));
  t.insert_impl("/a", 1, 1);
  t.insert_impl("/a/b", 2, 2);
  // Pruning removes b and the slash, then stops at /a because it has flags.
  t.insert_impl("/a/b", 0, 2);
  EXPECT_TRUE(t.find_impl(&anc, &deep, "/a"));  // the shorter entry survives the pruning
  t.clear();
  EXPECT_EQ(t.NodeCount(), empty);
}

TEST(ExceptionsTest, ProcessPathsAreExactAndNeedEnabling) {
  EndpointSecurityExceptions e;
  uint64_t f = 0;
  EXPECT_FALSE(e.AddProcPath("/bin/x", 4, 4));
  EXPECT_TRUE(e.EnableProcPath(true));
  EXPECT_FALSE(e.EnableProcPath(true));
  // Only the bit under the mask is stored: 0xF & 0x4 = 0x4.
  EXPECT_TRUE(e.AddProcPath("/Applications/X.app/Contents/MacOS/X", 0xF, 0x4));
  EXPECT_TRUE(e.FindProcPath("/Applications/X.app/Contents/MacOS/X", &f));
  EXPECT_EQ(f, 0x4u);
  EXPECT_FALSE(e.FindProcPath("/applications/x.app/contents/macos/x", &f));
  EXPECT_TRUE(e.AddProcPath("/Applications/X.app/Contents/MacOS/X", 0, 0x4));
  EXPECT_TRUE(e.FindProcPath("/Applications/X.app/Contents/MacOS/X", &f));  // stays with flags 0
  EXPECT_EQ(f, 0u);
  EXPECT_TRUE(e.EnableProcPath(false));
  EXPECT_FALSE(e.FindProcPath("/Applications/X.app/Contents/MacOS/X", &f));
}

TEST(ExceptionsTest, FileExceptionsEmptyWhenSwitched) {
  EndpointSecurityExceptions e;
  uint64_t anc = 0, deep = 0;
  EXPECT_FALSE(e.AddPath("/data", 1, 1));
  EXPECT_TRUE(e.EnableFiles(true));
  EXPECT_TRUE(e.AddPath("/data", 1, 1));
  EXPECT_FALSE(e.EnableFiles(true));  // already on: the list stays
  EXPECT_TRUE(e.FindPath("/data", &anc, &deep));
  EXPECT_TRUE(e.EnableFiles(false));
  EXPECT_FALSE(e.FindPath("/data", &anc, &deep));
  // Switching on again shows that the list was emptied, not just hidden while off.
  EXPECT_TRUE(e.EnableFiles(true));
  EXPECT_FALSE(e.FindPath("/data", &anc, &deep));
}

}  // namespace
