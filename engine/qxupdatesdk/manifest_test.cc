/*
 * Tests the manifest parser, encoder and path check without the updater. One valid file from the
 * test data is parsed and encoded back to the same bytes; a table of broken texts then pins the
 * exact error and line number for each. Path rules are also tried directly, with names close to
 * the forbidden ones.
 */
#include "engine/qxupdatesdk/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavro::qxupdatesdk {
namespace {

// A missing file gives an empty string, which shows up in the test as the parse error "empty
// manifest".
std::string Golden() {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/engine/qxupdatesdk/testdata/manifest",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ManifestTest, GoldenRoundTrip) {
  std::string error;
  auto m = ParseManifest(Golden(), &error);
  ASSERT_TRUE(m.has_value()) << error;
  EXPECT_EQ(m->version, "1.2.3");
  ASSERT_TRUE(m->time.has_value());
  EXPECT_EQ(*m->time, 1700000000);
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].path, "Plugins/hello.txt");
  EXPECT_EQ(m->files[0].size, 5u);
  EXPECT_EQ(m->files[1].path, "data/empty file.bin");
  // Byte equality matters because a signature covers the encoded text.
  EXPECT_EQ(EncodeManifest(*m), Golden());
}

TEST(ManifestTest, RefusedManifests) {
  const std::string hash(64, 'a');
  // Complete by itself, so the line appended to it is the only possible cause of a refusal.
  const std::string head = "qxdefs-manifest 1\nversion 1\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty manifest"},
      {"qxdefs-manifest 2\nversion 1\n", "line 1: not a definitions manifest"},
      {"qxdefs-manifest 1\n", "no version"},
      {"qxdefs-manifest 1\nversion 1", "line 2: line without end"},
      {head + "version 2\n", "line 3: repeated version"},
      {"qxdefs-manifest 1\nversion 1 2\n", "line 2: invalid version"},
      {"qxdefs-manifest 1\nversion 1\nVersion: 2\n", "line 3: unknown key"},
      {head + "time -1\n", "line 3: invalid time"},
      {head + "time 01\n", "line 3: invalid time"},
      {head + "color blue\n", "line 3: unknown key"},
      {head + "\n", "line 3: malformed line"},
      {head + "file 5 " + hash + "\n", "line 3: malformed file line"},
      {head + "file -5 " + hash + " a\n", "line 3: invalid size"},
      {head + "file 99999999999 " + hash + " a\n", "line 3: invalid size"},
      {head + "file 5 " + std::string(64, 'A') + " a\n", "line 3: invalid sha256"},
      {head + "file 5 " + hash + " ../evil\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " /etc/passwd\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " a/../../b\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " a//b\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " a\\..\\b\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " .staging/x\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " Plugins/update.txt\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " a\r\n", "line 3: unsafe path"},
      {head + "file 5 " + hash + " a\nfile 5 " + hash + " a\n", "line 4: path listed twice"},
      {head + "file 5 " + hash + " a\nfile 5 " + hash + " a/b\n", "line 4: path listed twice"},
      {head + "file 5 " + hash + " a/b\nfile 5 " + hash + " a\n", "line 4: path listed twice"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, &error).has_value()) << c.text;
    // Comparing the text proves that the intended rule refused the input, not an earlier one.
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ManifestTest, SafeRelativePath) {
  // Near misses: dots inside a name, a leading dot and a longer name than the reserved
  // "Plugins/update.txt" are all allowed.
  for (const char* ok : {"a", "Plugins/x.db", "a b/c", ".hidden", "a..b", "Plugins/update.txt.old"}) {
    EXPECT_TRUE(SafeRelativePath(ok)) << ok;
  }
  // "a/" fails through its empty last component, "a\tb" through the control character.
  for (const char* bad : {"", "/a", "..", ".", "a/..", "./a", "a/", "a\tb", ".staging"}) {
    EXPECT_FALSE(SafeRelativePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavro::qxupdatesdk
