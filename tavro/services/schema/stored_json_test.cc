/*
 * Checks the stored JSON writer and reader by exact text, by reading back to an equal message, by
 * the full wording of errors, and by embedding messages in larger documents. The Marshal helper
 * covers whole documents, while the embedding tests drive a base::JsonWriter by hand or through
 * the storage codec and look at the error kept on the writer. The expected strings fix field
 * order, indentation and error wording byte for byte, so a change to any of these shows up here.
 * Each test builds its own messages and writers.
 */
#include "tavro/services/schema/stored_json.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "tavro/services/schema/testing/samples.h"
#include "tavro/services/schema/utf8.h"

namespace tavro::services {
namespace {

using google::protobuf::util::MessageDifferencer;

// A failed write is reported with its error text but does not stop the caller: it gets "" back,
// which no stored document equals, so its own comparison fails as well.
std::string Marshal(const google::protobuf::Message& m) {
  auto out = MarshalStoredJson(m);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Text());
  return out.ok() ? *out : "";
}

// The stored form of every sample equals its golden file and reads back to
// the same message.
TEST(StoredJsonTest, Golden) {
  // EXPECT_EQ lets the loop go on after a text mismatch, but the ASSERT on reading ends the test,
  // leaving later samples unchecked in that run.
  for (const auto& s : testing::Samples()) {
    auto msg = s.make();
    const std::string got = Marshal(*msg);
    // `got` is passed in because update mode writes it to the file before reading; the comparison
    // then passes and the file holds the new form.
    const std::string want = testing::Golden("json/" + s.name + ".json", got);
    EXPECT_EQ(got, want) << s.name;
    // Samples are held by base pointer, so New() is what yields an empty message of the same
    // concrete type.
    auto back = std::unique_ptr<google::protobuf::Message>(msg->New());
    // Reads the golden text rather than `got`, so text already on disk is shown to be readable
    // even when the writer's output has changed.
    base::Error err = UnmarshalStoredJson(want, back.get());
    ASSERT_FALSE(err) << s.name << ": " << err.Text();
    EXPECT_TRUE(MessageDifferencer::Equals(*msg, *back)) << s.name;
  }
}

TEST(StoredJsonTest, Rules) {
  ScanSummary summary;
  (*summary.mutable_threats())[2] = 3;
  (*summary.mutable_threats())[10] = 1;
  summary.set_start(0);                    // zero timestamp: left out
  summary.set_end(4102444800);             // bare int64
  summary.mutable_request();               // present but empty: {}
  const std::string json = Marshal(summary);
  // The layout indents members one space more than their depth plus the braces' own: at depth 1
  // members take 2 spaces and the closing brace 1, at depth 2 members take 3 and the brace 2. An
  // empty object stays on one line.
  EXPECT_EQ(json,
            "{\n"
            "  \"request\": {},\n"
            "  \"end\": 4102444800,\n"
            "  \"threats\": {\n"
            "   \"10\": 1,\n"
            "   \"2\": 3\n"
            "  }\n"
            " }\n");

  EXPECT_EQ(Marshal(ScanSummary()), "{}\n");
  ScanEvent clean;
  clean.set_object("/a");
  EXPECT_EQ(Marshal(clean), "{\n  \"object\": \"/a\"\n }\n");
  GeneralOptions options;
  // BW is stored as its number, 2.
  options.set_icon(GeneralOptions::BW);
  // Setting false explicitly gives the same text as never setting the field.
  options.set_reportusage(false);
  EXPECT_EQ(Marshal(options), "{\n  \"icon\": 2\n }\n");
}

// Records whose readers fill missing members with defaults other than
// zero write their zeros out, and read over the defaults they hold.
TEST(StoredJsonTest, WithZerosAndMerge) {
  GeneralOptions options;
  // Only this field is non-zero. The other scalars appear as 0 or false, while the absent proxy
  // has no member at all, not even {}.
  options.set_quarantinettl(14);
  base::JsonWriter w;
  ASSERT_FALSE(WriteStoredJsonWithZeros(&w, options));
  EXPECT_EQ(w.Finish(),
            "{\n"
            "  \"quarantineTtl\": 14,\n"
            "  \"scanReportTtl\": 0,\n"
            "  \"icon\": 0,\n"
            "  \"definitionUpdate\": 0,\n"
            "  \"updates\": 0,\n"
            "  \"reportUsage\": false\n"
            " }\n");
  options.mutable_proxy();  // present: written whole, zeros included
  base::JsonWriter w2;
  ASSERT_FALSE(WriteStoredJsonWithZeros(&w2, options));
  EXPECT_NE(w2.Finish().find("\"proxy\": {\n   \"server\": \"\",\n   \"user\": \"\",\n   \"password\": \"\"\n  }"),
            std::string::npos);

  // Stands for a record already filled with its defaults before the document is read over it.
  GeneralOptions held;
  held.set_icon(GeneralOptions::Default);
  held.set_reportusage(true);
  held.set_quarantinettl(14);
  // The icon key is present with 0, so it replaces Default; reportUsage and quarantineTtl have no
  // key and keep true and 14. This is why such records must be written with their zeros.
  ASSERT_FALSE(MergeStoredJson(nlohmann::json::parse(R"({"icon": 0, "scanReportTtl": 7})"), &held));
  EXPECT_EQ(held.icon(), GeneralOptions::None);
  EXPECT_TRUE(held.reportusage());
  EXPECT_EQ(held.quarantinettl(), 14);
  EXPECT_EQ(held.scanreportttl(), 7);

  // Two entries are held and the document brings one. The size of 1 afterwards shows that the list
  // is replaced, not appended to or merged by index.
  Features features;
  features.add_status()->set_feature(ActiveProtection);
  features.add_status()->set_feature(AppUpdate);
  ASSERT_FALSE(MergeStoredJson(nlohmann::json::parse(R"({"status": [{"feature": 3}]})"), &features));
  ASSERT_EQ(features.status_size(), 1);
  EXPECT_EQ(features.status(0).feature(), SystemScan);

  base::Error err = MergeStoredJson(nlohmann::json::parse(R"({"icon": "x"})"), &held);
  ASSERT_TRUE(err);
  // An enumeration is read as a plain 32-bit integer, so a string in its place gives the integer
  // wording.
  EXPECT_EQ(err.Text(), "stored services.GeneralOptions: field icon: want a 32-bit integer, got string");
}

TEST(StoredJsonTest, EmbeddedInARecord) {
  ApOptions ap;
  ap.set_primaryaction(Quarantine);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String("settings");
  w.Key("ap");
  // The message fills the value position opened by Key, and its indentation follows the outer
  // writer's depth: primaryAction gets 3 spaces here, where a top-level field gets 2.
  ASSERT_FALSE(WriteStoredJson(&w, ap));
  w.Key("none");
  // An empty message must still write {}, since the key before it needs a value.
  ASSERT_FALSE(WriteStoredJson(&w, ApOptions()));
  w.EndObject();
  const std::string doc = w.Finish();
  ASSERT_FALSE(w.error());
  EXPECT_EQ(doc, "{\n  \"name\": \"settings\",\n  \"ap\": {\n   \"primaryAction\": 2\n  },\n  \"none\": {}\n }\n");

  const auto j = nlohmann::json::parse(doc);
  ApOptions back;
  // The reader takes any parsed value, so one member can be read without its enclosing document.
  ASSERT_FALSE(ReadStoredJson(j.at("ap"), &back));
  EXPECT_EQ(back.primaryaction(), Quarantine);
}

// Records of the record storage embed messages through its codec.
TEST(StoredJsonTest, StorageRecordCodec) {
  // The second element stays empty to show that it is written as {} and still counts when the list
  // is read back.
  std::vector<ScanEvent> threats(2);
  threats[0].set_object("/a");
  threats[0].set_status(Infected);
  std::map<std::string, ApOptions> options;
  options["x"].set_notifyon(true);

  base::JsonWriter w;
  w.BeginObject();
  w.Key("threats");
  storage::EncodeJson(threats, w);
  w.Key("options");
  storage::EncodeJson(options, w);
  w.EndObject();
  const std::string doc = w.Finish();
  // The codec's Encode drops the error that WriteStoredJson returns, so the writer's own error is
  // the only sign of a failed write.
  ASSERT_FALSE(w.error());
  EXPECT_EQ(doc,
            "{\n  \"threats\": [\n   {\n    \"object\": \"/a\",\n    \"status\": 1\n   },\n   {}\n  ],\n"
            "  \"options\": {\n   \"x\": {\n    \"notifyOn\": true\n   }\n  }\n }\n");

  const auto j = nlohmann::json::parse(doc);
  std::vector<ScanEvent> threats_back;
  ASSERT_FALSE(storage::DecodeJson(j.at("threats"), threats_back));
  ASSERT_EQ(threats_back.size(), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals(threats_back[0], threats[0]));

  // A message decodes as a whole: a false flag left out of the document
  // does not keep the value the target held.
  GeneralOptions held;
  held.set_reportusage(true);
  held.set_quarantinettl(14);
  ASSERT_FALSE(storage::DecodeJson(nlohmann::json::parse(R"({"quarantineTtl": 3})"), held));
  EXPECT_FALSE(held.reportusage());
  EXPECT_EQ(held.quarantinettl(), 3);
  // Through the codec null leaves the target alone, so 3 stays; the reader itself would have reset
  // the message.
  ASSERT_FALSE(storage::DecodeJson(nlohmann::json(nullptr), held));
  EXPECT_EQ(held.quarantinettl(), 3);

  ScanEvent bad;
  // The byte 0xFF cannot occur in valid UTF-8.
  bad.set_threat("\xff");
  base::JsonWriter w2;
  storage::EncodeJson(bad, w2);
  w2.Finish();
  EXPECT_TRUE(w2.error().Is(ErrInvalidUtf8()));
}

TEST(StoredJsonTest, ReadingIsLenientAboutKeys) {
  GeneralOptions m;
  m.set_scanreportttl(99);  // replaced, not merged
  ASSERT_FALSE(UnmarshalStoredJson(
      R"({"quarantineTtl": 3, "QuarantineTtl": 5, "future": {"x": [1, 2]}, "proxy": null})", &m));
  // Names match by exact case: "QuarantineTtl" counts as an unknown key, so 3 is kept, not 5.
  EXPECT_EQ(m.quarantinettl(), 3);
  EXPECT_EQ(m.scanreportttl(), 0);
  // Null leaves a message field absent, unlike {}, which makes it present.
  EXPECT_FALSE(m.has_proxy());
  EXPECT_EQ(m.updates(), GeneralOptions::Install);
  EXPECT_EQ(m.icon(), GeneralOptions::None);
  EXPECT_FALSE(m.reportusage());

  ApEvent ev;
  ASSERT_FALSE(UnmarshalStoredJson(R"({"id": "1", "meta": {"pid": "4"}})", &ev));
  EXPECT_EQ(ev.action(), Skip);
  EXPECT_EQ(ev.type(), Process);
  EXPECT_EQ(ev.meta().at("pid"), "4");

  ScanCreateRequest req;
  ASSERT_FALSE(UnmarshalStoredJson(R"({"type": -1, "location": ["a", null]})", &req));
  // An enumeration accepts numbers with no declared name, so -1 is kept as it is.
  EXPECT_EQ(req.type(), -1);
  ASSERT_EQ(req.location_size(), 2);
  // A null element reads as an empty string instead of being dropped, so the list keeps its
  // length.
  EXPECT_EQ(req.location(1), "");

  // `req` still holds two locations from the read above; a null document clears them.
  ASSERT_FALSE(UnmarshalStoredJson("null", &req));
  EXPECT_EQ(req.location_size(), 0);
}

TEST(StoredJsonTest, Int64Extremes) {
  QuarantineEntry m;
  m.set_addedat(INT64_MIN);
  // Neither reading nor writing may pass through a double: INT64_MAX would round to
  // 9223372036854775808, which is out of range.
  m.set_size(INT64_MAX);
  const std::string json = Marshal(m);
  EXPECT_NE(json.find("-9223372036854775808"), std::string::npos);
  EXPECT_NE(json.find("9223372036854775807"), std::string::npos);
  QuarantineEntry back;
  ASSERT_FALSE(UnmarshalStoredJson(json, &back));
  EXPECT_EQ(back.addedat(), INT64_MIN);
  EXPECT_EQ(back.size(), INT64_MAX);
}

TEST(StoredJsonTest, WrongTypesAreRefused) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Errors give the message type, then the path: dotted for nested fields, (document) for the top
  // level. 2147483648 is one above the int32 maximum. Text that does not parse, including a raw
  // 0xFF byte inside a string, yields only "invalid json" with no field.
  const std::vector<Case> general = {
      {R"({"quarantineTtl": "14"})",
       "stored services.GeneralOptions: field quarantineTtl: want a 32-bit integer, got string"},
      {R"({"quarantineTtl": 1.5})",
       "stored services.GeneralOptions: field quarantineTtl: want a 32-bit integer, got a fraction"},
      {R"({"quarantineTtl": 2147483648})",
       "stored services.GeneralOptions: field quarantineTtl: want a 32-bit integer, got a number out of range"},
      {R"({"icon": "BW"})",
       "stored services.GeneralOptions: field icon: want a 32-bit integer, got string"},
      {R"({"reportUsage": 1})",
       "stored services.GeneralOptions: field reportUsage: want a boolean, got number"},
      {R"({"proxy": []})", "stored services.GeneralOptions: field proxy: want an object, got array"},
      {R"({"proxy": {"server": 5}})",
       "stored services.GeneralOptions: field proxy.server: want a string, got number"},
      {"[]", "stored services.GeneralOptions: field (document): want an object, got array"},
      {"{\"quarantineTtl\": ", "stored services.GeneralOptions: invalid json"},
      {"{\"proxy\": {\"server\": \"\xff\"}}", "stored services.GeneralOptions: invalid json"},
  };
  for (const auto& c : general) {
    GeneralOptions m;
    base::Error err = UnmarshalStoredJson(c.json, &m);
    // An input accepted by mistake yields "" and so differs from the expected text.
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.json;
  }
  // 4294967297 is 2^32 + 1 and would become key 1 if cut to 32 bits. Paths add ["key"] for map
  // entries and [1] for list elements, but a repeated key is named without its path. Repeats can
  // only be seen while parsing text, because a parsed nlohmann object holds one value per key, so
  // these cases go through UnmarshalStoredJson.
  const std::vector<Case> summary = {
      {R"({"stats": {"x": 1}})", "stored services.ScanSummary: field stats[\"x\"]: map key is not a 32-bit integer"},
      {R"({"stats": {"4294967297": 1}})",
       "stored services.ScanSummary: field stats[\"4294967297\"]: map key is not a 32-bit integer"},
      {R"({"stats": {"2": "3"}})",
       "stored services.ScanSummary: field stats[\"2\"]: want a 32-bit integer, got string"},
      {R"({"stats": [1]})", "stored services.ScanSummary: field stats: want an object, got array"},
      // Integer keys only in the writer's form, so that no two texts name
      // one entry and a record reads back as it was written.
      {R"({"stats": {"0": 0, "+0": 1}})",
       "stored services.ScanSummary: field stats[\"+0\"]: map key is not a 32-bit integer"},
      {R"({"stats": {"01": 1}})",
       "stored services.ScanSummary: field stats[\"01\"]: map key is not a 32-bit integer"},
      {R"({"stats": {"-0": 1}})",
       "stored services.ScanSummary: field stats[\"-0\"]: map key is not a 32-bit integer"},
      {R"({"stats": {" 1": 1}})",
       "stored services.ScanSummary: field stats[\" 1\"]: map key is not a 32-bit integer"},
      {R"({"stats": {"1": 1, "1": 2}})", "stored services.ScanSummary: repeated key \"1\""},
      {R"({"request": {"meta": {"k": "a", "k": "b"}}})",
       "stored services.ScanSummary: repeated key \"k\""},
      {R"({"start": 1, "start": 2})", "stored services.ScanSummary: repeated key \"start\""},
      {R"({"start": 9223372036854775808})",
       "stored services.ScanSummary: field start: want a 64-bit integer, got a number out of range"},
      {R"({"request": {"location": "a"}})",
       "stored services.ScanSummary: field request.location: want an array, got string"},
      {R"({"request": {"location": ["a", 2]}})",
       "stored services.ScanSummary: field request.location[1]: want a string, got number"},
      {R"({"request": {"meta": {"k": true}}})",
       "stored services.ScanSummary: field request.meta[\"k\"]: want a string, got boolean"},
  };
  for (const auto& c : summary) {
    ScanSummary m;
    base::Error err = UnmarshalStoredJson(c.json, &m);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.json;
  }
  // Negative and extreme keys in the writer's form still read.
  ScanSummary m;
  ASSERT_FALSE(UnmarshalStoredJson(R"({"stats": {"-2147483648": 1, "2147483647": 2, "0": 3}})", &m));
  EXPECT_EQ(m.stats().at(INT32_MIN), 1);
  EXPECT_EQ(m.stats().at(INT32_MAX), 2);
  EXPECT_EQ(m.stats().at(0), 3);
}

TEST(StoredJsonTest, InvalidUtf8IsNotStored) {
  ApEvent ev;
  ev.set_id("1");
  (*ev.mutable_meta())["pid_path"] = "/Applications/\xff.app";
  auto out = MarshalStoredJson(ev);
  ASSERT_FALSE(out.ok());
  // This error comes from the UTF-8 check, so it lacks the "stored" prefix and names the type
  // last; the map key is part of the field path.
  EXPECT_EQ(out.error().Text(), "invalid utf-8 in field meta[\"pid_path\"] of services.ApEvent");
  EXPECT_TRUE(out.error().Is(ErrInvalidUtf8()));

  base::JsonWriter w;
  w.BeginArray();
  // The error is both returned and kept on the writer, where it outlasts the EndArray and Finish
  // calls that follow.
  EXPECT_TRUE(WriteStoredJson(&w, ev));
  w.EndArray();
  w.Finish();
  EXPECT_TRUE(w.error().Is(ErrInvalidUtf8()));

  // A record built in memory with a bad string is refused on reading too.
  nlohmann::json j = {{"object", std::string("/x\xfe")}};
  ScanEvent back;
  // Building a json value in memory does not check its bytes, so the parser's "invalid json" never
  // applies and the reader has to find the bad string itself.
  EXPECT_EQ(ReadStoredJson(j, &back).Text(), "invalid utf-8 in field object of services.ScanEvent");
}

}  // namespace
}  // namespace tavro::services
