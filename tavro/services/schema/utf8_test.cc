/*
 * Pins down, with tables of input and expected output, how PathText repairs bytes and how
 * CheckUtf8 spells the path of a bad field. The table cases for CheckUtf8 fill a fresh ScanReport
 * and compare the whole error text, so a change in the path syntax fails here just as a missed
 * string does. Lists of messages have a test of their own.
 */
#include "tavro/services/schema/utf8.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavro/services/schema/schema.h"

namespace tavro::services {
namespace {

TEST(PathTextTest, ReplacesInvalidSequences) {
  struct Case {
    std::string raw, text;
    bool replaced;
  };
  // One U+FFFD stands for each rejected byte, not for each broken sequence: the cut e2 82 gives
  // two, and the encoded surrogate ed a0 80 gives three.
  const std::vector<Case> cases = {
      {"", "", false},
      {"/Users/a/file.txt", "/Users/a/file.txt", false},
      {"/tmp/caf\xc3\xa9/\xe2\x82\xac", "/tmp/caf\xc3\xa9/\xe2\x82\xac", false},
      {"/tmp/\xff.bin", "/tmp/\xef\xbf\xbd.bin", true},
      {"/tmp/caf\xe9", "/tmp/caf\xef\xbf\xbd", true},               // Latin-1 byte
      {"/tmp/\xe2\x82", "/tmp/\xef\xbf\xbd\xef\xbf\xbd", true},       // cut sequence
      {"/tmp/\xed\xa0\x80", "/tmp/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},  // surrogate
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a PathText that leaves it unwritten fails
    // the case.
    bool replaced = !c.replaced;
    EXPECT_EQ(PathText(c.raw, &replaced), c.text) << c.raw;
    EXPECT_EQ(replaced, c.replaced) << c.raw;
    EXPECT_EQ(PathText(c.raw), c.text);
  }
}

TEST(CheckUtf8Test, NamesTheField) {
  struct Case {
    std::string name;
    std::function<void(ScanReport*)> fill;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](ScanReport* r) {
         r->mutable_scan()->set_id("abc");
         (*r->mutable_summary()->mutable_request()->mutable_meta())["k"] = "v\xc3\xa9";
       }, ""},
      {"singular", [](ScanReport* r) { r->mutable_scan()->set_id("a\xff"); },
       "invalid utf-8 in field scan.id of services.ScanReport"},
      {"list element", [](ScanReport* r) {
         // The valid first element puts the bad one at index 1, so a path that always said 0 would
         // be caught.
         r->mutable_summary()->mutable_request()->add_location("/ok");
         r->mutable_summary()->mutable_request()->add_location("/bad\xc0");
       }, "invalid utf-8 in field summary.request.location[1] of services.ScanReport"},
      {"map value", [](ScanReport* r) {
         (*r->mutable_summary()->mutable_request()->mutable_meta())["scanId"] = "\xfe";
       }, "invalid utf-8 in field summary.request.meta[\"scanId\"] of services.ScanReport"},
      {"map key", [](ScanReport* r) {
         (*r->mutable_summary()->mutable_request()->mutable_meta())["\xfe"] = "v";
       }, "invalid utf-8 in field summary.request.meta (a key) of services.ScanReport"},
      {"deeper string", [](ScanReport* r) { r->mutable_summary()->set_defversion("1.\x80"); },
       "invalid utf-8 in field summary.defVersion of services.ScanReport"},
  };
  for (const auto& c : cases) {
    ScanReport r;
    c.fill(&r);
    base::Error err = CheckUtf8(r);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << (err ? err.Text() : "");
    } else {
      EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
      // Matching text does not prove the wrapping that callers test with Is, so it is checked
      // separately.
      EXPECT_TRUE(err.Is(ErrInvalidUtf8())) << c.name;
    }
  }
}

TEST(CheckUtf8Test, RepeatedMessages) {
  QuarantineUpdateRequest req;
  req.add_updates()->set_entryid("1");
  // Only the second update is bad; its path is the prefix "updates[1]." passed down by the
  // recursion, plus the field's name.
  req.add_updates()->set_path("/x\xff");
  EXPECT_EQ(CheckUtf8(req).Text(),
            "invalid utf-8 in field updates[1].path of services.QuarantineUpdateRequest");
}

}  // namespace
}  // namespace tavro::services
