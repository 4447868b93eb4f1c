/*
 * Feeds small property lists to the flat parser and checks both the result code and the truth
 * value of keys. Wrap supplies the prolog and the outer tags, so a test body holds only keys and
 * values; the malformed cases spell out their whole text instead.
 */
#include "User/_common/Projects/CommonBase/plist_reader.h"

#include <gtest/gtest.h>

namespace qx::plist {
namespace {

// The declaration, DOCTYPE and plist attributes take each wrapped text through SkipProlog and the
// cutting of attributes from a tag name.
std::string Wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//x//DTD PLIST 1.0//EN\" \"x.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

TEST(PlistReader, KeyTruthTable) {
  struct Case {
    const char* value;
    bool is_true;
  } cases[] = {
      {"<true/>", true},
      {"<false/>", false},
      {"<integer>2</integer>", true},
      {"<integer>0</integer>", false},
      {"<integer> -1 </integer>", true},
      {"<integer>4294967296</integer>", false},  // 32-bit value 0
      {"<string>1</string>", false},
      {"<real>1.0</real>", false},
      {"<dict><key>a</key><true/></dict>", false},
      {"<array><integer>1</integer></array>", false},
      {"<string/>", false},
  };
  for (const auto& c : cases) {
    Dictionary d;
    // Values of other types must still parse with kOk; they only read as false afterwards.
    ASSERT_EQ(ParseXml(Wrap("<key>K</key>" + std::string(c.value) + "\n"), &d), ParseResult::kOk) << c.value;
    EXPECT_EQ(KeyIsTrue(d, "K"), c.is_true) << c.value;
    EXPECT_FALSE(KeyIsTrue(d, "missing"));
  }
}

TEST(PlistReader, SeveralKeysAndEntities) {
  Dictionary d;
  // The comment stands where a key is expected, so NextTag has to step over it. The key is looked
  // up as "A & B", the form after entities are replaced.
  ASSERT_EQ(ParseXml(Wrap("<!-- settings -->\n<key>Exclude child processes</key><integer>1</integer>\n"
                          "<key>A &amp; B</key><true/>\n<key>Off</key><false/>\n"),
                     &d),
            ParseResult::kOk);
  EXPECT_TRUE(KeyIsTrue(d, "Exclude child processes"));
  EXPECT_TRUE(KeyIsTrue(d, "A & B"));
  EXPECT_FALSE(KeyIsTrue(d, "Off"));
  EXPECT_EQ(d.size(), 3u);
}

TEST(PlistReader, BadInput) {
  // Rows without a usable tag fail at once: "garbage" has no '<' and the run of '<' has no '>'. An
  // array root gets its own code, and a bare <dict/> is a valid empty root.
  struct Case {
    std::string text;
    ParseResult result;
  } cases[] = {
      {"", ParseResult::kMalformed},
      {"garbage", ParseResult::kMalformed},
      {"<plist><array></array></plist>", ParseResult::kRootNotDictionary},
      {"<plist><dict><key>a</key>", ParseResult::kMalformed},
      {"<plist><dict><key>a</key><integer>x</integer></dict></plist>", ParseResult::kMalformed},
      {"<plist><dict><integer>1</integer></dict></plist>", ParseResult::kMalformed},
      {"<plist><dict><key>a</key><true/></dict></plist>", ParseResult::kOk},
      {"<dict/>", ParseResult::kOk},
      {std::string(100, '<'), ParseResult::kMalformed},
      {"<plist><dict><key>a</key>" + std::string(1000, ' ') + "<dict>", ParseResult::kMalformed},
  };
  for (const auto& c : cases) {
    Dictionary d;
    EXPECT_EQ(ParseXml(c.text, &d), c.result) << c.text;
  }
  // Deep nesting is refused, not followed into stack exhaustion.
  std::string deep = "<dict><key>a</key>";
  // ReadValue gives up at depth 65, so the stack stays shallow however many arrays follow.
  for (int i = 0; i < 10000; ++i) deep += "<array>";
  Dictionary d;
  EXPECT_EQ(ParseXml(deep, &d), ParseResult::kMalformed);
}

}  // namespace
}  // namespace qx::plist
