#include "base/unicode.h"

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

TEST(Utf8LowerTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/Library/App", "/library/app"},
      {"ÄÖÜ", "äöü"},               // Latin-1
      {"ĀĂĄ", "āăą"},               // Latin Extended-A, alternating runs
      {"ΣΑΣ", "σασ"},               // Greek, no final-sigma context rule
      {"ПРИВЕТ", "привет"},         // Cyrillic
      {"İ", "i"},                   // simple mapping only
      {"Ⱥ", "ⱥ"},                   // grows from two to three bytes
      {"𐐀", "𐐨"},                  // Deseret, four bytes
      {"ß日本", "ß日本"},            // nothing to map
      {"A\xff" "B", "a\xff" "b"},   // invalid byte kept
      {"\xc3" "A", "\xc3" "a"},     // truncated sequence kept
      {"\xed\xa0\x80", "\xed\xa0\x80"},  // surrogate kept
      {"\xc0\xaf", "\xc0\xaf"},     // overlong form kept
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Lower(c.in), c.want) << c.in;
}

TEST(Utf8LowerTest, LowerRune) {
  EXPECT_EQ(LowerRune(U'Z'), U'z');
  EXPECT_EQ(LowerRune(U'z'), U'z');
  EXPECT_EQ(LowerRune(0x0101), char32_t(0x0101));  // already lower inside a run
  EXPECT_EQ(LowerRune(0x10FFFF), char32_t(0x10FFFF));
}

}  // namespace
}  // namespace tavro::base
