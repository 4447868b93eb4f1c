/*
 * Writes property lists to a temporary folder, loads them through LoadPlistEx and reads values
 * back with the typed getters. One shared document, kJobs, holds a key for each interesting type,
 * and the table of numbers looks each key up through two getters to show where they differ.
 */
#include "User/_common/Projects/CommonBase/plist_values.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qx::common {
namespace {

// "Wide" is 2^32 + 1, one past a full turn of 32 bits, and "Too big" has 20 digits, more than
// int64_t can hold.
const char* const kJobs = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Name</key><string>a &amp; b</string>
  <key>Count</key><integer>-12</integer>
  <key>On</key><true/>
  <key>Text number</key><string>42</string>
  <key>Too big</key><string>99999999999999999999</string>
  <key>Not a number</key><string>4x</string>
  <key>Wide</key><integer>4294967297</integer>
  <key>Sub</key><dict><key>Deep</key><string>yes</string></dict>
  <key>List</key><array><string>one</string><integer>2</integer><array/></array>
  <key>Rate</key><real>1.5</real>
</dict>
</plist>
)";

// Gives each test its own folder, removed with its contents afterwards. Write returns the full
// path, so it can be used directly inside a table row.
class PlistValues : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plist-values-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(PlistValues, LoadPlistExResults) {
  std::string good = Write("good.plist", kJobs);
  // -4 needs a file that parses, -3 one that does not. "broken" has a key followed by the closing
  // dict tag where a value must stand, "trailing" has a second root, and "unknown" uses a tag
  // outside the known types. The folder itself opens but cannot be read, hence EISDIR.
  struct Case {
    std::string path;
    PlistType type;
    int result;
  } cases[] = {
      {good, PlistType::kAny, 0},
      {good, PlistType::kDictionary, 0},
      {good, PlistType::kArray, -4},
      {Write("array.plist", "<plist><array><string>x</string></array></plist>"), PlistType::kArray, 0},
      {Write("string.plist", "<string>x</string>"), PlistType::kString, 0},
      {Write("broken.plist", "<plist><dict><key>a</key></dict></plist>"), PlistType::kAny, -3},
      {Write("trailing.plist", "<plist><dict/></plist><dict/>"), PlistType::kAny, -3},
      {Write("unknown.plist", "<plist><blob>1</blob></plist>"), PlistType::kAny, -3},
      {Write("empty.plist", ""), PlistType::kAny, -3},
      {dir_ + "/missing.plist", PlistType::kAny, ENOENT},
      {dir_, PlistType::kAny, EISDIR},
  };
  for (const auto& c : cases) {
    // Starts as a known text, so that any write to the output on a failed load would show.
    Value v = std::string("untouched");
    EXPECT_EQ(LoadPlistEx(c.path, &v, c.type), c.result) << c.path;
    if (c.result != 0) {
      EXPECT_EQ(std::get<std::string>(v), "untouched") << c.path;
    }
  }
}

TEST_F(PlistValues, TypedValues) {
  Value root;
  ASSERT_EQ(LoadPlistEx(Write("good.plist", kJobs), &root, PlistType::kDictionary), 0);
  DictionaryRef d = std::get<DictionaryRef>(root);
  EXPECT_EQ(GetStringValueToCStr(d, "Name"), "a & b");
  EXPECT_EQ(GetStringValueToCStr(d, "Count"), std::nullopt);
  EXPECT_EQ(GetDictionaryValue(d, "Sub")->GetString("Deep") != nullptr, true);
  EXPECT_EQ(GetDictionaryValue(d, "Name"), nullptr);
  const Value* list = GetValueFromDictionary(d, "List", PlistType::kArray);
  ASSERT_NE(list, nullptr);
  // The empty <array/> counts as an item, which makes three.
  EXPECT_EQ(std::get<ArrayRef>(*list)->items.size(), 3u);
  // A real number is kept as text, so "Rate" is found as a string.
  EXPECT_EQ(GetStringValue(d, "Rate") != nullptr, true);
  EXPECT_EQ(GetValueFromDictionary(nullptr, "Name", PlistType::kAny), nullptr);

  // number and err belong to the 32-bit getter, anyway to the lenient one. "Wide" is cut to 1 in
  // the first but whole in the second, and "Text number" is EINVAL in the first while the second
  // reads 42 out of the text.
  struct Case {
    const char* key;
    int32_t number;
    int err;
    int64_t anyway;
  } cases[] = {
      {"Count", -12, 0, -12},
      {"On", 1, 0, 1},
      {"Wide", 1, 0, 4294967297},
      {"Text number", 0, EINVAL, 42},
      {"Too big", 0, EINVAL, 0},
      {"Not a number", 0, EINVAL, 0},
      {"Sub", 0, EINVAL, 0},
      {"Missing", 0, ENOENT, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1, so the rows that expect 0 prove that success clears the error.
    int err = -1;
    EXPECT_EQ(GetNumbeOrBoolValueErr(d, c.key, &err), c.number) << c.key;
    EXPECT_EQ(err, c.err) << c.key;
    EXPECT_EQ(GetNumberValueAnyway(d, c.key), c.anyway) << c.key;
  }
  int err = 0;
  EXPECT_EQ(GetNumbeOrBoolValueErr(nullptr, "Count", &err), 0);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(CFStringToNumber("ff", 16), 255);
  EXPECT_EQ(CFStringToNumber("", 10), 0);
  // The trailing blank makes the text not fully numeric, so the 12 before it is dropped as well.
  EXPECT_EQ(CFStringToNumber("12 ", 10), 0);
  EXPECT_EQ(CreateCFPath("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace qx::common
