/*
 * Checks Encode and Decode against wire bytes written as hex, so that a change in the encoding is
 * noticed even when both directions still agree with each other. The encoding cases build a
 * message, compare its bytes, then decode them into a new message of the same type and compare the
 * two. Other tests feed Decode input that Encode would not produce, such as unpacked lists,
 * repeated map keys and bad UTF-8. An error converts to true, so ASSERT_FALSE around Decode
 * asserts success.
 */
#include "tavro/services/schema/wire.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavro/services/schema/testing/samples.h"
#include "tavro/services/schema/utf8.h"

namespace tavro::services {
namespace {

using google::protobuf::util::MessageDifferencer;

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The byte is unsigned so that ff shifts to 15; a negative char would index before the start of
  // kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // An odd last character is left out. GoldenEncodings relies on this, as its text ends in a
  // newline: for "0801" and a newline the size is 5, and the loop stops after i = 2.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(WireTest, Encodings) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"packed permissions", [] {
         // 0a is field 1 with a length, 02 that length, then come the values 0 and 13. The zero is
         // written because list elements, unlike single fields, are not dropped at their default.
         auto m = std::make_unique<PermissionsResponse>();
         m->add_permissions(ScanRun);
         m->add_permissions(ScheduledScanActions);
         return m;
       }, "0a02000d"},
      {"empty permissions", [] { return std::make_unique<PermissionsResponse>(); }, ""},
      {"zero feature status", [] { return std::make_unique<FeatureStatus>(); }, ""},
      {"empty", [] { return std::make_unique<Empty>(); }, ""},
      {"present empty opts", [] {
         // Calling mutable_opts is enough to mark the submessage as present, so it is written as
         // field 2 with length 0.
         auto m = std::make_unique<ScanCreateRequest>();
         m->mutable_opts();
         return m;
       }, "1200"},
      {"only next", [] {
         auto m = std::make_unique<ScheduledScanInfo>();
         m->mutable_next();
         return m;
       }, "2200"},
      {"unnamed scan type", [] {
         auto m = std::make_unique<ScanCreateRequest>();
         // A number without a name goes out as a plain varint and must come back in the same
         // field.
         m->set_type(static_cast<ScanType>(3));
         return m;
       }, "0803"},
      {"zero actions and outcome", [] {
         // The three enum fields hold zero, their default, and are left out; only at, field 8 with
         // value 1, remains.
         auto m = std::make_unique<ActivityEvent>();
         m->set_action(ActivityEvent::Scan);
         m->set_outcome(ActivityEvent::Succeeded);
         m->set_completion(ActivityEvent::Prompt);
         m->set_at(1);
         return m;
       }, "4001"},
      {"zero map entry", [] {
         auto m = std::make_unique<ScanSummary>();
         (*m->mutable_threats())[0] = 0;
         return m;
       }, "3a0408001000"},  // the library writes both zero fields of an entry
  };
  for (const auto& c : cases) {
    auto msg = c.make();
    auto enc = Encode(*msg);
    ASSERT_TRUE(enc.ok()) << c.name;
    EXPECT_EQ(Hex(*enc), c.hex) << c.name;
    auto back = std::unique_ptr<google::protobuf::Message>(msg->New());
    ASSERT_FALSE(Decode(*enc, back.get())) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*msg, *back)) << c.name;
  }
}

TEST(WireTest, UnpackedPermissionsAreAccepted) {
  PermissionsResponse m;
  // Three separate varints of field 1: 0, 13 and 12. The parser takes a list of numbers in this
  // form too, while encoding packs them under one tag with length 3.
  ASSERT_FALSE(Decode(Unhex("0800080d080c"), &m));
  ASSERT_EQ(m.permissions_size(), 3);
  EXPECT_EQ(m.permissions(1), ScheduledScanActions);
  EXPECT_EQ(m.permissions(2), 12);  // kept although no member has it
  EXPECT_EQ(Hex(*Encode(m)), "0a03000d0c");
}

TEST(WireTest, ZeroMapEntrySurvives) {
  ScanSummary m;
  // An entry of field 7 with length 0 gives neither key nor value, so both default to 0 and the
  // entry still counts.
  ASSERT_FALSE(Decode(Unhex("3a00"), &m));
  ASSERT_EQ(m.threats().size(), 1u);
  EXPECT_EQ(m.threats().at(0), 0);
}

TEST(WireTest, RepeatedMapKeyKeepsTheLastValue) {
  // meta {k: a}, meta {k: b}
  QuarantineEntry m;
  ASSERT_FALSE(Decode(Unhex("3206" "0a016b120161" "3206" "0a016b120162"), &m));
  ASSERT_EQ(m.meta().size(), 1u);
  EXPECT_EQ(m.meta().at("k"), "b");
}

TEST(WireTest, UnknownFieldsAreKeptAfterTheKnownOnes) {
  // Field 4 (never used) before field 1 "1".
  ThreatDefStatus m;
  // 2005 is field 4 with value 5. It ends up among the unknown fields, which are written last, so
  // encoding swaps the two.
  ASSERT_FALSE(Decode(Unhex("2005" "0a0131"), &m));
  EXPECT_EQ(m.version(), "1");
  EXPECT_EQ(Hex(*Encode(m)), "0a0131" "2005");
  m.DiscardUnknownFields();
  EXPECT_EQ(Hex(*Encode(m)), "0a0131");

  Empty e;
  ASSERT_FALSE(Decode(Unhex("08011203616263"), &e));
  EXPECT_EQ(Hex(*Encode(e)), "08011203616263");

  // Field 1 of ScheduledScanInfo was never used.
  ScheduledScanInfo info;
  // Decode rejects an unknown field only when the type declares its number. Number 1 is not
  // declared here, so the field is kept.
  ASSERT_FALSE(Decode(Unhex("0a00" "2200"), &info));
  EXPECT_TRUE(info.has_next());
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 1);
}

TEST(WireTest, DeterministicEncodingSortsMapKeys) {
  ScanSummary m;
  // Inserted out of order, so the sorted bytes below cannot come from insertion order.
  for (int k : {9, 1, 5, 3}) (*m.mutable_stats())[k] = k;
  auto a = Encode(m, true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Hex(*a), "32040801" "1001" "32040803" "1003" "32040805" "1005" "32040809" "1009");
}

TEST(WireTest, InvalidUtf8IsNeitherEncodedNorDecoded) {
  ScanEvent bad;
  bad.set_object("/tmp/\xff");
  auto enc = Encode(bad);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Text(), "invalid utf-8 in field object of services.ScanEvent");

  struct Case {
    std::string name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string hex;
    std::string error;
  };
  // For bad UTF-8 the library's parse fails without giving a path, so Decode parses the bytes
  // again as raw fields to find it. The truncated case announces 5 bytes and has 2, so the second
  // parse fails as well. With the wrong wire type the first parse succeeds, and the misplaced
  // field is found afterwards.
  const std::vector<Case> cases = {
      {"singular", [] { return std::make_unique<ScanEvent>(); }, "1202" "61ff",
       "invalid utf-8 in field object of services.ScanEvent"},
      {"nested list", [] { return std::make_unique<ScanReport>(); },
       // summary { request { location: "a" location: "\xc0" } }
       "120a" "0a08" "1a0161" "1a01c0" "0800",
       "invalid utf-8 in field summary.request.location[1] of services.ScanReport"},
      {"map value", [] { return std::make_unique<ApEvent>(); }, "4a06" "0a016b1201ff",
       "invalid utf-8 in field meta[\"k\"] of services.ApEvent"},
      {"map key", [] { return std::make_unique<ActivityEvent>(); }, "3a06" "0a01ff120161",
       "invalid utf-8 in field data (a key) of services.ActivityEvent"},
      {"truncated", [] { return std::make_unique<ScanEvent>(); }, "0a05" "6162",
       "malformed services.ScanEvent message"},
      {"wrong wire type", [] { return std::make_unique<ScanEvent>(); }, "0801",
       "malformed services.ScanEvent message"},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    base::Error err = Decode(Unhex(c.hex), m.get());
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
    if (err && c.error.find("utf-8") != std::string::npos) {
      EXPECT_TRUE(err.Is(ErrInvalidUtf8())) << c.name;
    }
  }
}

TEST(WireTest, GoldenEncodings) {
  for (const auto& s : testing::Samples()) {
    auto msg = s.make();
    // Map entries need a fixed order here, or equal messages could differ from the stored bytes.
    auto enc = Encode(*msg, /*deterministic=*/true);
    ASSERT_TRUE(enc.ok()) << s.name;
    const std::string want = testing::Golden("wire/" + s.name + ".hex", Hex(*enc) + "\n");
    EXPECT_EQ(Hex(*enc) + "\n", want) << s.name;
    auto back = std::unique_ptr<google::protobuf::Message>(msg->New());
    // Decodes the expected text rather than the fresh encoding, which ties the decoder to the
    // golden bytes as well.
    ASSERT_FALSE(Decode(Unhex(want), back.get())) << s.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*msg, *back)) << s.name;
  }
}

}  // namespace
}  // namespace tavro::services
