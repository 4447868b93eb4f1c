/*
 * Checks the definitions parser on text in memory and the folder loader on temporary directories.
 * The parser cases pin the exact error text with its line number, so rewording a message or
 * reordering the checks in ParseDefinitions shows up here. The loader cases pin the result code as
 * well, and build folders whose entries are missing, malformed or not regular files. A sample
 * folder is also compared with a golden listing made by DescribeSignatures.
 */
#include "engine/qxscan/definitions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/qxscan/test_support.h"

namespace tavro::qxscan {
namespace {

using qxtest::TempDir;

TEST(ParseDefinitions, AcceptsCommentsBlankLinesCrLfAndBehaviours) {
  // The input mixes LF and CRLF endings, indents the header and a comment, and gives the
  // behaviours in both orders across the lines. The four signatures must come out in the order of
  // the text.
  std::vector<Signature> sigs;
  auto err = ParseDefinitions(
      "# leading comment\n\n  qxscan-defs 1\r\n"
      "sig A.One 0 hex:41424344\n"
      "\t# indented comment\n"
      "sig B-two:x 6 text:abc!def stall=250\r\n"
      "sig C/3+ -1   hex:00ff   slow=3x0\n"
      "sig D 7 text:zz slow=2x10 stall=1",  // no final line feed
      "f.qsd", &sigs);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(sigs.size(), 4u);
  EXPECT_EQ(sigs[0], (Signature{"A.One", 0, "ABCD"}));
  EXPECT_EQ(sigs[1], (Signature{"B-two:x", 6, "abc!def", 250}));
  // The explicit length of 2 is needed because the pattern starts with a NUL byte, which would end
  // a plain C string. The last three values are stall_ms, slow_count and slow_ms.
  EXPECT_EQ(sigs[2], (Signature{"C/3+", -1, std::string("\x00\xff", 2), 0, 3, 0}));
  EXPECT_EQ(sigs[3], (Signature{"D", 7, "zz", 1, 2, 10}));
}

TEST(ParseDefinitions, RejectsBadInputWithLineAndReason) {
  // One byte over the limit: 1025 bytes make 2050 digits. The count stays even, so the parser
  // reaches the length check instead of failing on an odd number of digits.
  const std::string big_hex = "hex:" + std::string(2 * (kMaxPatternBytes + 1), 'a');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "f.qsd:0: missing header"},
      {"# only a comment\n", "f.qsd:1: missing header"},
      {"sig A 0 hex:41\n", "f.qsd:1: missing header"},
      {"qxscan-defs 2\n", "f.qsd:1: unsupported format version"},
      {"qxscan-defs\n", "f.qsd:1: unsupported format version"},
      {"qxscan-defs 1\nsignature A 0 hex:41\n", "f.qsd:2: unknown keyword"},
      {"qxscan-defs 1\nsig A 0\n", "f.qsd:2: bad signature: want name, type and pattern"},
      {"qxscan-defs 1\nsig A\"b 0 hex:41\n", "f.qsd:2: bad name"},
      {"qxscan-defs 1\nsig " + std::string(129, 'n') + " 0 hex:41\n", "f.qsd:2: bad name"},
      {"qxscan-defs 1\nsig A 0 hex:41\nsig A 1 hex:42\n", "f.qsd:3: duplicate name"},
      {"qxscan-defs 1\nsig A 8 hex:41\n", "f.qsd:2: bad threat type"},
      {"qxscan-defs 1\nsig A -2 hex:41\n", "f.qsd:2: bad threat type"},
      {"qxscan-defs 1\nsig A x hex:41\n", "f.qsd:2: bad threat type"},
      {"qxscan-defs 1\nsig A 0001 hex:41\n", "f.qsd:2: bad threat type"},
      {"qxscan-defs 1\nsig A 0 hex:4\n", "f.qsd:2: bad pattern: want an even number of hex digits"},
      {"qxscan-defs 1\nsig A 0 hex:4g\n", "f.qsd:2: bad pattern: want an even number of hex digits"},
      {"qxscan-defs 1\nsig A 0 hex:\n", "f.qsd:2: bad pattern: want an even number of hex digits"},
      {"qxscan-defs 1\nsig A 0 text:\n", "f.qsd:2: bad pattern: empty text"},
      {"qxscan-defs 1\nsig A 0 text:a\x01\n", "f.qsd:2: bad pattern: text must be printable ascii"},
      {"qxscan-defs 1\nsig A 0 raw:41\n", "f.qsd:2: bad pattern: want hex: or text:"},
      {"qxscan-defs 1\nsig A 0 " + big_hex + "\n", "f.qsd:2: pattern too long"},
      {"qxscan-defs 1\nsig A 0 hex:41 stall=0\n", "f.qsd:2: bad behaviour: want one stall=<1..3600000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 stall=3600001\n", "f.qsd:2: bad behaviour: want one stall=<1..3600000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 stall=5 stall=6\n", "f.qsd:2: bad behaviour: want one stall=<1..3600000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 slow=3\n", "f.qsd:2: bad behaviour: want one slow=<1..10000>x<0..60000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 slow=0x5\n", "f.qsd:2: bad behaviour: want one slow=<1..10000>x<0..60000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 slow=1x60001\n", "f.qsd:2: bad behaviour: want one slow=<1..10000>x<0..60000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 slow=-1x5\n", "f.qsd:2: bad behaviour: want one slow=<1..10000>x<0..60000>"},
      {"qxscan-defs 1\nsig A 0 hex:41 loud\n", "f.qsd:2: bad behaviour: want stall= or slow="},
      {"qxscan-defs 1\n" + std::string(kMaxLineBytes + 1, '#') + "\n", "f.qsd:2: line too long"},
  };
  for (const auto& c : cases) {
    // A fresh vector for each case, since signatures parsed before an error stay in it and could
    // make a later "A" a duplicate.
    std::vector<Signature> sigs;
    auto err = ParseDefinitions(c.text, "f.qsd", &sigs);
    EXPECT_EQ(err.Text(), c.error) << c.text.substr(0, 80);
  }
}

TEST(ParseDefinitions, BoundsTheSignaturesOfAFolder) {
  // The vector is already full at 65536 entries. Their patterns add up to only 65536 bytes, far
  // below the byte limit, so the count check is the one that fires.
  std::vector<Signature> sigs(kMaxSignatures, Signature{"x", 0, "y"});
  EXPECT_EQ(ParseDefinitions("qxscan-defs 1\nsig A 0 hex:41\n", "a.qsd", &sigs).Text(),
            "a.qsd:2: too many signatures");
  // 2 MiB divided by 1024 gives 2048 signatures, which fill the byte limit exactly while staying
  // well under the count limit. The single byte of hex:41 then exceeds it.
  sigs.assign(kMaxTotalPatternBytes / kMaxPatternBytes, Signature{"", 0, std::string(kMaxPatternBytes, 'p')});
  for (size_t i = 0; i < sigs.size(); ++i) sigs[i].name = "S" + std::to_string(i);
  EXPECT_EQ(ParseDefinitions("qxscan-defs 1\nsig A 0 hex:41\n", "b.qsd", &sigs).Text(),
            "b.qsd:2: too many pattern bytes");
}

// Both calls share one vector, as the files of a folder do in Load; the second call learns of the
// name "A" only through it.
TEST(ParseDefinitions, NamesMustBeUniqueAcrossFiles) {
  std::vector<Signature> sigs;
  ASSERT_FALSE(ParseDefinitions("qxscan-defs 1\nsig A 0 hex:41\n", "a.qsd", &sigs));
  EXPECT_EQ(ParseDefinitions("qxscan-defs 1\nsig A 0 hex:42\n", "b.qsd", &sigs).Text(),
            "b.qsd:2: duplicate name");
}

TEST(Definitions, SampleFolderMatchesGolden) {
  auto loaded = Definitions::Load(qxtest::SampleDefs());
  ASSERT_TRUE(loaded.defs) << loaded.error.Text();
  const std::string golden =
      qxtest::ReadFile(std::string(TAVRO_SOURCE_DIR) + "/engine/qxscan/testdata/defs.golden");
  // A change to the sample definitions or to the output of DescribeSignatures needs the golden
  // file changed with it.
  EXPECT_EQ(DescribeSignatures(loaded.defs->Signatures()), golden);
}

TEST(Definitions, LoadFailuresCarryCodeAndText) {
  TempDir dir;
  dir.File("noplugins/readme", "x");
  dir.File("empty/Plugins/update.txt", "Version: 1\n");
  // The first file is valid and the second is not. The folder as a whole must be refused, and the
  // error names b.qsd, showing that a good file does not rescue a bad one.
  dir.File("bad/Plugins/a.qsd", "qxscan-defs 1\nsig A 0 hex:41\n");
  dir.File("bad/Plugins/b.qsd", "qxscan-defs 1\nsig B 0 hex:4\n");
  dir.File("nosigs/Plugins/a.qsd", "qxscan-defs 1\n# nothing yet\n");
  dir.File("file", "x");
  ASSERT_EQ(::mkdir((dir.path() + "/dirdefs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/dirdefs/Plugins").c_str(), 0755), 0);
  // A directory can be opened read-only, so this entry passes open and must be caught by the
  // regular file check.
  ASSERT_EQ(::mkdir((dir.path() + "/dirdefs/Plugins/x.qsd").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  dir.File("fifodefs/Plugins/.keep", "");
  // No process writes to this FIFO, so a blocking open would wait forever. The test finishes only
  // because Load opens without blocking and then refuses the file type.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifodefs/Plugins/f.qsd").c_str(), 0600), 0);
  const std::string d = dir.path();
  struct Case {
    std::string folder;
    int32_t code;
    std::string error;
  } cases[] = {
      {"", QXSCAN_E_PATH, "empty definitions folder"},
      {d + "/missing", QXSCAN_E_PATH, "stat " + d + "/missing: no such file or directory"},
      {d + "/file", QXSCAN_E_PATH, d + "/file: not a directory"},
      {d + "/noplugins", QXSCAN_E_PLUGIN,
       "open " + d + "/noplugins/Plugins: no such file or directory"},
      {d + "/empty", QXSCAN_E_PLUGIN, "no definitions files in " + d + "/empty/Plugins"},
      {d + "/bad", QXSCAN_E_PLUGIN, "b.qsd:2: bad pattern: want an even number of hex digits"},
      {d + "/nosigs", QXSCAN_E_PLUGIN, "no signatures in " + d + "/nosigs/Plugins"},
      {d + "/dirdefs", QXSCAN_E_PLUGIN, d + "/dirdefs/Plugins/x.qsd: not a regular file"},
      {d + "/fifodefs", QXSCAN_E_PLUGIN, d + "/fifodefs/Plugins/f.qsd: not a regular file"},
  };
  for (const auto& c : cases) {
    auto loaded = Definitions::Load(c.folder);
    // Null definitions are the sign of failure; the code and the text are checked separately
    // because several failures share a code.
    EXPECT_FALSE(loaded.defs) << c.folder;
    EXPECT_EQ(loaded.code, c.code) << c.folder;
    EXPECT_EQ(loaded.error.Text(), c.error);
  }
}

TEST(Definitions, FilesAreReadInNameOrder) {
  TempDir dir;
  // The files are created out of order, so the expected A before B comes from the sort in Load and
  // not from the order of creation. c.txt would fail to parse, so success also shows that it was
  // skipped.
  dir.File("d/Plugins/b.qsd", "qxscan-defs 1\nsig B 0 hex:42\n");
  dir.File("d/Plugins/a.qsd", "qxscan-defs 1\nsig A 0 hex:41\n");
  dir.File("d/Plugins/c.txt", "not definitions");
  auto loaded = Definitions::Load(dir.path() + "/d");
  ASSERT_TRUE(loaded.defs) << loaded.error.Text();
  ASSERT_EQ(loaded.defs->Signatures().size(), 2u);
  EXPECT_EQ(loaded.defs->Signatures()[0].name, "A");
  EXPECT_EQ(loaded.defs->Signatures()[1].name, "B");
}

}  // namespace
}  // namespace tavro::qxscan
