/*
 * Holds the number, UTF-8, trimming, splitting and hexadecimal helpers to literal results, with
 * rejected inputs beside accepted ones.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

TEST(StringsTest, ParseIntIsStrict) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("-3"), -3);
  EXPECT_EQ(ParseInt("+3"), 3);
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt("4x"));
  EXPECT_FALSE(ParseInt(" 4"));
  // Twenty nines exceed the int64_t maximum of about 9.2e18.
  EXPECT_FALSE(ParseInt("99999999999999999999"));
  EXPECT_FALSE(ParseUint("-1"));
}

TEST(StringsTest, Utf8) {
  EXPECT_TRUE(ValidUtf8("h\xC3\xA9llo"));
  // The literal is split because "b" would otherwise be read as another digit of the \xFF escape.
  EXPECT_FALSE(ValidUtf8("a\xFF" "b"));
  EXPECT_FALSE(ValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(ValidUtf8("\xC3"));          // truncated
  EXPECT_EQ(ToValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  std::string enc;
  for (char32_t r : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendUtf8(&enc, r);
  }
  // The last two groups are both U+FFFD, for the surrogate and for the value past U+10FFFF.
  EXPECT_EQ(enc, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(TrimSpace("  x y\t\n"), "x y");
  EXPECT_EQ(AsciiLower("ÄbC"), "Äbc");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(StringsTest, Hex) {
  const std::string all = [] {
    std::string s;
    // Covers all 256 byte values, including NUL and those that are negative as a signed char.
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex), all);
  EXPECT_EQ(HexDecode("ABcd"), std::string("\xab\xcd"));
  EXPECT_EQ(HexDecode(""), std::string());
  // "zz" and "0g" fail on a digit; the others fail on their odd length.
  for (std::string_view bad : {"a", "abc", "zz", "0g", " 00", "00 "}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavro::base
