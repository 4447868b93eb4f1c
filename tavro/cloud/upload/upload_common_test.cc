/*
 * Checks the walk to the mark and the UTF-8 replacement without a real history or gateway. Lister
 * stands in for a history by replaying a fixed list of ids to the visitor, and a captured log
 * shows what the sanitizer reported.
 */
#include "tavro/cloud/upload/upload_common.h"

#include <gtest/gtest.h>

#include "core/platform/test_util.h"
#include "tavro/services/schema/errors.h"

namespace tavro::cloud::upload {
namespace {

using Ids = std::vector<std::string>;

// A history listing `ids` as given (newest first), then ending with `end`.
IdLister Lister(Ids ids, base::Error end = {}) {
  // Imitates both endings of a listing: EOE when the visitor asks to stop, otherwise `end`, which
  // by default is no error. The captures are copies because the lambda outlives the call's
  // arguments.
  return [ids, end](const services::HistoryIdVisitor& v) -> base::Error {
    for (const auto& id : ids) {
      if (v(id)) return services::EOE();
    }
    return end;
  };
}

TEST(PendingIdsTest, WalksToTheMarkAndReturnsOldestFirst) {
  struct Case {
    const char* name;
    Ids listed;
    std::string mark;
    Ids want;
  } cases[] = {
      {"empty history", {}, "", {}},
      {"first pass", {"c", "b", "a"}, "", {"a", "b", "c"}},
      {"mark in the middle", {"c", "b", "a"}, "b", {"c"}},
      {"mark newest", {"c", "b", "a"}, "c", {}},
      {"mark pruned", {"c", "b"}, "a", {"b", "c"}},
      // The walk follows the listing, not the ids' values.
      {"ids out of order", {"b", "c", "a"}, "c", {"b"}},
  };
  for (const auto& c : cases) {
    auto got = PendingIds(Lister(c.listed), c.mark);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PendingIdsTest, AListingErrorIsReturned) {
  // The error comes after both ids were visited, so this also shows that ids already collected are
  // not returned as a partial result.
  auto got = PendingIds(Lister({"b", "a"}, base::Error::New("disk gone")), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "disk gone");
}

TEST(TextSanitizerTest, InvalidUtf8IsReplacedAndItsBytesLogged) {
  platform::testing::LogCapture log;
  TextSanitizer text(log.logger, "id-1");
  EXPECT_EQ(text.Text("threat", "Eicar-Test"), "Eicar-Test");
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" would be
  // read as part of it.
  EXPECT_EQ(text.Text("path", std::string("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text.replaced(), 1);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], "id-1");
  EXPECT_EQ(lines[0]["field"], "path");
  // The hex covers the whole raw text, not just the bad byte: 2f746d702f61 is "/tmp/a", then ff,
  // then 62 for "b".
  EXPECT_EQ(lines[0]["raw_hex"], "2f746d702f61ff62");
}

}  // namespace
}  // namespace tavro::cloud::upload
