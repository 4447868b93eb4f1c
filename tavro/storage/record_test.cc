/*
 * Checks how stored JSON is read and written, working purely in memory. The tests cut the first
 * value off a longer text, decode values into variables that already hold something, and write a
 * document out to parse it again. A refused value must leave its target as it was, and a round
 * trip is judged by equal values, not equal text.
 */
#include "tavro/storage/record.h"

#include <gtest/gtest.h>

#include "tavro/storage/test_record.h"

namespace tavro::storage {
namespace {

TEST(RecordTest, FirstJsonValue) {
  struct Case {
    std::string in;
    bool ok;
    std::string dump;
  };
  // An empty dump means the text is not compared, which serves the failing rows and the row nested
  // exactly kMaxJsonDepth deep.
  const Case cases[] = {
      {"{\"a\":1}", true, "{\"a\":1}"},
      {"  [1, {\"b\": \"}\"}] garbage", true, "[1,{\"b\":\"}\"}]"},
      {"\"a\\\"b\" 1", true, "\"a\\\"b\""},
      {"12 34", true, "12"},
      {"true}", true, "true"},
      {"null", true, "null"},
      {"", false, ""},
      {"   ", false, ""},
      {"{", false, ""},
      {"}", false, ""},
      {"{\"a\":}", false, ""},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true, ""},
      {std::string(kMaxJsonDepth + 1, '['), false, ""},
  };
  for (const auto& c : cases) {
    auto j = ParseFirstJsonValue(c.in);
    EXPECT_EQ(j.ok(), c.ok) << c.in.substr(0, 40);
    if (j.ok() && !c.dump.empty()) {
      EXPECT_EQ(j->dump(), c.dump);
    }
  }
}

TEST(RecordTest, CodecsDecodeOverCurrentValues) {
  int32_t small = 5;
  // 2^40 does not fit in 32 bits, so small keeps its 5; the null below succeeds and keeps it too.
  EXPECT_FALSE(DecodeJson(nlohmann::json(int64_t{1} << 40), small).ok());
  EXPECT_EQ(small, 5);
  EXPECT_TRUE(DecodeJson(nlohmann::json(), small).ok());
  EXPECT_EQ(small, 5);
  uint8_t u = 1;
  EXPECT_FALSE(DecodeJson(nlohmann::json(-1), u).ok());
  EXPECT_TRUE(DecodeJson(nlohmann::json(200), u).ok());
  EXPECT_EQ(u, 200);
  bool b = false;
  EXPECT_EQ(DecodeJson(nlohmann::json("x"), b).Text(), "json: cannot decode string into bool");

  std::map<std::string, int64_t> m = {{"keep", 1}};
  ASSERT_TRUE(DecodeJson(nlohmann::json::parse(R"({"new": 2})"), m).ok());
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"keep", 1}, {"new", 2}}));
}

TEST(RecordTest, AnyJsonRoundTrips) {
  const auto doc = nlohmann::json::parse(R"({"z":[1,-2,3.5,"<s>",true,null,{}],"a":{"b":[]},"u":18446744073709551615})");
  base::JsonWriter w;
  EncodeJson(doc, w);
  const std::string text = w.Finish();
  ASSERT_TRUE(w.error().ok());
  EXPECT_EQ(nlohmann::json::parse(text), doc);
  // Parsing undoes escapes, so the equality above cannot show that < and > were written escaped.
  EXPECT_NE(text.find("\\u003cs\\u003e"), std::string::npos);
}

}  // namespace
}  // namespace tavro::storage
