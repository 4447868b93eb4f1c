#include "base/toml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::base {
namespace {

// Inputs on which the TOML library itself aborts or reaches an unreachable
// point (under UBSan) give an error, naming the line where it is known.
TEST(TomlReaderTest, InputsTheLibraryMishandlesAreErrors) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      // Table headers whose key starts with no key character.
      {"[?]", "toml: line 1"},
      {"[[?]]", "toml: line 1"},
      {"[ ?]", "toml: line 1"},
      {"a = 1\n  [\t#x]", "toml: line 2"},
      {"[[[a]]]", "toml: line 1"},
      {"[\n", "toml: line 1"},
      {"[\r\n", "toml: line 1"},
      {"[\xc2\xa0" "a]", "toml: line 1"},
      {"\xef\xbb\xbf[?]", "toml: line 1"},
      {"[a.?]", "toml: line 1"},
      {"x = \"\"\"\n\n\"\"\"\n[?]", "toml: line 4"},
      // Non-ASCII code points outside strings that the library's blank test
      // cannot classify.
      {"current = \"dba\" \xc2\xa1", "toml: line 1"},
      {"a = 1\xd2\x90", "toml: line 1"},
      {"\xc3\xa9 = 1", "toml: line 1"},
      {"a = +\"3\xc9\x8c\"", "toml: line 1"},
      {"a = \xe3\x80\x81", "toml: line 1"},
      {"a = \"x\" \\\n\xef\xbc\x81", "toml: line 1"},
      {"\n\na = \xef\xb9\x90", "toml: line 3"},
      // A date-time whose time starts with no digit trips a check inside
      // the library's parser.
      {"t = 1970-01-01Te:00", "toml: unsupported input"},
      {"defver = \"0.2.3\"\ntimestamp = 1970-01-01Te:00st0amp = 1970-01-01T00:01:009\ncun\"\n",
       "toml: unsupported input"},
      // The private-use code points the reader swaps in cannot come from
      // the file.
      {"\na = \"\xf3\xb0\x82\xa9\"", "toml: line 2: unsupported private-use character U+F00A9"},
      // Ordinary syntax errors keep the library's text and position.
      {"[agent]\naddress = = 1\n", "toml: line 2 (column "},
      {"current = \"dba", "toml: line 1 (column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<toml::table> r = ParseToml(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
  }
}

// Brackets inside strings and comments are no headers, and non-ASCII text
// is fine in strings, quoted keys and comments: it comes back as written,
// also for the code points the reader swaps before parsing.
TEST(TomlReaderTest, TextsAndKeysComeBackAsWritten) {
  const std::string text =
      "# \xc3\xa9 [?]\n"
      "[agent]\n"
      "address = \"/Users/\xc3\xa9\xe3\x81\x82\xf3\xb0\x80\x81\"\n"
      "addr_type = \"\"\"x\\\n  y\xc3\xa9\"\"\"\n"
      "raw = '''\n[?'''\n"
      "\"\xd0\x96\" = 'k\xe3\x80\x81'\n"
      "[services.\"\xc2\xa1\".fs]\n"
      "protected = ['/\xd0\x96', \"\xef\xbc\x81\"]\n"
      "[[log]]\nname = \"\xef\xb9\x90\"\n";
  Result<toml::table> r = ParseToml(text);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const toml::table& t = *r;
  EXPECT_EQ(t["agent"]["address"].value_or(std::string()), "/Users/\xc3\xa9\xe3\x81\x82\xf3\xb0\x80\x81");
  EXPECT_EQ(t["agent"]["addr_type"].value_or(std::string()), "xy\xc3\xa9");
  EXPECT_EQ(t["agent"]["raw"].value_or(std::string()), "[?");
  EXPECT_EQ(t["agent"]["\xd0\x96"].value_or(std::string()), "k\xe3\x80\x81");
  const toml::array* list = t["services"]["\xc2\xa1"]["fs"]["protected"].as_array();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].value_or(std::string()), "/\xd0\x96");
  EXPECT_EQ((*list)[1].value_or(std::string()), "\xef\xbc\x81");
  EXPECT_EQ(t["log"][0]["name"].value_or(std::string()), "\xef\xb9\x90");
  // A key restored after parsing keeps its value's place in the file.
  EXPECT_EQ(t["agent"]["\xd0\x96"].node()->source().begin.line, 8u);
  EXPECT_EQ(t["services"]["\xc2\xa1"].as_table()->size(), 1u);
}

TEST(TomlReaderTest, FindKeyExactThenLastCaseInsensitive) {
  Result<toml::table> r = ParseToml("Name = 1\nNAME = 2\nname_x = 3\nother = 4\n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string key;
  const toml::node* n = FindTomlKey(*r, "Name", &key);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(key, "Name");
  EXPECT_EQ(n->value_or(int64_t{0}), 1);
  n = FindTomlKey(*r, "name", &key);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(key, "NAME");
  EXPECT_EQ(n->value_or(int64_t{0}), 2);
  EXPECT_EQ(FindTomlKey(*r, "missing", &key), nullptr);
}

TEST(TomlReaderTest, TypeNames) {
  Result<toml::table> r = ParseToml(
      "t = {}\na = []\ns = ''\ni = 1\nf = 1.5\nb = true\nd = 2020-01-02\nh = 03:04:05\n"
      "dt = 2020-01-02T03:04:05Z\n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::vector<std::pair<const char*, const char*>> want = {
      {"t", "table"}, {"a", "array"}, {"s", "string"},    {"i", "integer"},    {"f", "float"},
      {"b", "boolean"}, {"d", "date"}, {"h", "time"}, {"dt", "datetime"}};
  for (const auto& [key, name] : want) {
    EXPECT_STREQ(TomlTypeName(r->get(key)->type()), name) << key;
  }
  EXPECT_STREQ(TomlTypeName(toml::node_type::none), "none");
}

}  // namespace
}  // namespace tavro::base
