/*
 * Checks the writer's text byte for byte, against a golden file for one document that uses every
 * kind of value and against short literals for edge cases. Misuse is tested apart, by whether an
 * error was recorded and not by its wording.
 */
#include "base/json_writer.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

// A file that cannot be opened reads as an empty string, so the comparison with the document
// fails.
std::string ReadGolden(const std::string& name) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/base/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonWriterTest, MatchesGoldenDocument) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String("a<b>&c\u2028\u2029\"\\\n\t\x01");
  w.Key("count");
  w.Int(-42);
  w.Key("big");
  w.Uint(18446744073709551615ull);
  w.Key("ratio");
  w.Double(0.5);
  w.Key("on");
  w.Bool(true);
  w.Key("none");
  w.Null();
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_array");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.Key("deep");
  w.BeginArray();
  w.String("x");
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.Key("raw");
  // Compact input must take the document's indentation and have "<x>" escaped, while 2.5e3 keeps
  // its spelling.
  w.Raw(R"({"k":[1,2.5e3,{}],"s":"<x>","e":[]})");
  w.EndObject();
  const std::string got = w.Finish();
  // Asked only after Finish, which can record errors of its own.
  ASSERT_TRUE(w.error().ok()) << w.error().Text();
  EXPECT_EQ(got, ReadGolden("json_writer_golden.json"));
}

TEST(JsonWriterTest, TopLevelValues) {
  struct Case {
    const char* name;
    void (*write)(JsonWriter&);
    const char* want;
  };
  const Case cases[] = {
      {"null", [](JsonWriter& w) { w.Null(); }, "null\n"},
      {"string", [](JsonWriter& w) { w.String("é"); }, "\"é\"\n"},
      {"empty object", [](JsonWriter& w) { w.BeginObject(); w.EndObject(); }, "{}\n"},
      {"empty array", [](JsonWriter& w) { w.BeginArray(); w.EndArray(); }, "[]\n"},
      {"array", [](JsonWriter& w) { w.BeginArray(); w.Int(1); w.Int(2); w.EndArray(); }, "[\n  1,\n  2\n ]\n"},
      {"raw spaced", [](JsonWriter& w) { w.Raw(" { \"a\" : [ ] } "); }, "{\n  \"a\": []\n }\n"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    EXPECT_EQ(w.Finish(), c.want) << c.name;
    EXPECT_TRUE(w.error().ok()) << c.name;
  }
}

TEST(JsonWriterTest, Doubles) {
  // The notation changes between 1e20 and 1e21 and between 0.000001 and 1e-7, so both sides of
  // each limit are listed.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},        {1, "1"},           {-2.5, "-2.5"},     {0.1, "0.1"},
      {1e20, "100000000000000000000"},     {1e21, "1e+21"},    {1e-7, "1e-7"},
      {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(&out, v));
    EXPECT_EQ(out, want) << v;
  }
}

TEST(JsonWriterTest, InvalidUtf8BecomesReplacement) {
  std::string out;
  // The literal is split because "\xffb" would be read as one hex escape. The bytes ed a0 80
  // encode a surrogate, which UTF-8 forbids, and give one replacement per byte.
  AppendJsonString(&out, std::string("a\xff") + "b\xed\xa0\x80");
  EXPECT_EQ(out, "\"a\\ufffdb\\ufffd\\ufffd\\ufffd\"");
}

TEST(JsonWriterTest, ErrorsAreRecorded) {
  struct Case {
    const char* name;
    void (*write)(JsonWriter&);
  };
  const Case cases[] = {
      {"nan", [](JsonWriter& w) { w.Double(std::numeric_limits<double>::quiet_NaN()); }},
      {"inf", [](JsonWriter& w) { w.Double(std::numeric_limits<double>::infinity()); }},
      {"bad raw", [](JsonWriter& w) { w.Raw("{\"a\":"); }},
      {"unclosed", [](JsonWriter& w) { w.BeginObject(); }},
      {"value without key", [](JsonWriter& w) { w.BeginObject(); w.Int(1); w.EndObject(); }},
      {"key in array", [](JsonWriter& w) { w.BeginArray(); w.Key("a"); w.EndArray(); }},
      {"nothing", [](JsonWriter&) {}},
      {"two values", [](JsonWriter& w) { w.Int(1); w.Int(2); }},
      {"caller failure", [](JsonWriter& w) { w.Fail(Error::New("x")); w.Null(); }},
  };
  for (const auto& c : cases) {
    // A new writer for each case, since a recorded error is not cleared by Finish.
    JsonWriter w;
    c.write(w);
    // Needed for "unclosed" and "nothing", whose errors are found only here.
    w.Finish();
    EXPECT_FALSE(w.error().ok()) << c.name;
  }
}

}  // namespace
}  // namespace tavro::base
