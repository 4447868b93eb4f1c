/*
 * Pins the metadata text format to a golden file and checks how strictly it is read. Golden
 * supplies the stored text and Sample the record it stands for, so encoding and decoding are each
 * compared with a fixed expectation rather than only with each other. The refusal test derives its
 * bad inputs from the same golden text, one change at a time.
 */
#include "engine/qxquar/meta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavro::qxquar {
namespace {

// Binary mode keeps the bytes as stored. If the file can't be opened the result is an empty
// string, which fails both golden tests.
std::string Golden() {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/engine/qxquar/testdata/entry.meta",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The values exercise the edge cases: the path holds a blank, a percent sign and a newline, stored
// as %20, %25 and %0a; ctime is negative; octal mode 0100644 is written as decimal 33188; the
// extra bytes become 7b7d. A change here needs the same change in the golden file.
EntryMeta Sample() {
  EntryMeta m;
  m.id = "0123456789abcdef0123456789abcdef";
  m.path = "/Users/a/Down loads/100%\n.pdf";
  m.threat = "EICAR-Test-File";
  m.status = 3;
  m.flags = 0;
  m.time = 1700000000;
  m.mtime = 1699990000;
  m.ctime = -5;
  m.size = 68;
  m.mode = 0100644;
  m.uid = 501;
  m.sha256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
  m.extra = {'{', '}'};
  return m;
}

TEST(MetaTest, EncodesTheGoldenForm) { EXPECT_EQ(EncodeMeta(Sample()), Golden()); }

TEST(MetaTest, DecodesTheGoldenForm) {
  auto m = DecodeMeta(Golden());
  ASSERT_TRUE(m.has_value());
  EntryMeta want = Sample();
  EXPECT_EQ(m->id, want.id);
  EXPECT_EQ(m->path, want.path);
  EXPECT_EQ(m->threat, want.threat);
  EXPECT_EQ(m->status, want.status);
  EXPECT_EQ(m->time, want.time);
  EXPECT_EQ(m->ctime, want.ctime);
  EXPECT_EQ(m->size, want.size);
  EXPECT_EQ(m->mode, want.mode);
  EXPECT_EQ(m->uid, want.uid);
  EXPECT_EQ(m->sha256, want.sha256);
  EXPECT_EQ(m->extra, want.extra);
}

// The newlines around the searched text show that "-" is the whole value of its line.
TEST(MetaTest, EmptyExtraRoundTrips) {
  EntryMeta m = Sample();
  m.extra.clear();
  std::string text = EncodeMeta(m);
  EXPECT_NE(text.find("\nextra -\n"), std::string::npos);
  auto back = DecodeMeta(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->extra.empty());
}

TEST(MetaTest, RefusesAnythingButTheWrittenForm) {
  const std::string g = Golden();
  // Fails when the text to change is absent, so a case can't silently stop matching the golden
  // file.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = g;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Numeric cases sit just outside the range: 2147483648 is one above the int32_t maximum and
  // 65536 one above that of uint16_t. The shortened sha256 leaves 63 digits.
  const std::string cases[] = {
      "",
      g.substr(0, g.size() - 1),                       // last line without newline
      replace("qxquar-meta 1", "qxquar-meta 2"),
      replace("id 0123456789abcdef0123456789abcdef", "id ../etc/passwd"),
      replace("status 3", "status x"),
      replace("status 3", "status 2147483648"),
      replace("size 68", "size -68"),
      replace("mode 33188", "mode 65536"),
      replace("threat EICAR-Test-File", "threat EICAR Test"),
      replace("threat EICAR-Test-File", "threat bad%2"),
      replace("threat EICAR-Test-File", "threat bad%zz"),
      replace("extra 7b7d", "extra 7b7"),
      replace("extra 7b7d", "extra 7B7D"),
      replace("sha256 275a", "sha256 275"),
      replace("uid 501\n", ""),                       // missing key
      replace("uid 501\n", "uid 501\nuid 501\n"),     // repeated key
      replace("time 1700000000\nmtime", "mtime 1\ntime 1700000000\nmtime"),
      replace("path /Users/a/Down%20loads/100%25%0a.pdf", "path "),  // empty path
      g + "extra -\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeMeta(c).has_value()) << c;
}

// The last two bad ids are near misses: 32 characters ending in a non-hex "g", and only 31 digits.
TEST(MetaTest, ValidId) {
  EXPECT_TRUE(ValidId("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"", "..", "a/b", "0123456789abcdef0123456789abcdeg",
                          "0123456789abcdef0123456789abcde"}) {
    EXPECT_FALSE(ValidId(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavro::qxquar
