/*
 * Checks file classification on real descriptors, with contents written to a temporary folder or
 * taken from testdata. Most tests go through TypeOf with a fixed MIME table, so the expected
 * extensions don't depend on the machine. The rest cover the system table, the two error results
 * and how far the descriptor moves.
 */
#include "core/platform/file_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "core/platform/cfb_builder_test_util.h"
#include "core/platform/test_util.h"

namespace tavro::platform {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileTypeInfo, outside the unnamed one.
void PrintTo(const FileTypeInfo& t, std::ostream* os) { *os << t.mime << " / " << t.ext; }

namespace {

using namespace std::string_literals;

// Where a type lists several extensions, the tests expect the first: "html", not "htm".
const TextMimeTable& FixtureTable() {
  static const TextMimeTable t(
      "text/plain txt text\n"
      "text/html html htm\n"
      "text/xml xml\n"
      "image/x-icon ico\n"
      "application/octet-stream bin\n");
  return t;
}

base::Result<FileTypeInfo> TypeOf(const std::string& path, const MimeTable& table = FixtureTable()) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return FileType(fd.get(), table);
}

// Builds a compound file whose streams are all direct children of entry 0, the root.
std::string Cfb(const std::vector<std::string>& streams) {
  testing::CfbBuilder b;
  std::vector<uint32_t> ids;
  for (const auto& s : streams) ids.push_back(b.Add({s, 2}));
  b.Children(0, ids);
  return b.Build();
}

TEST(FileType, Table) {
  testing::TempDir dir;
  std::string xls = Cfb({"Workbook"});
  // Holds both entry names; the expected xls shows that Workbook decides.
  std::string word_with_workbook = Cfb({"Workbook", "WordDocument"});
  std::string big_text(2000, 'x');
  big_text[1000] = '\x01';  // binary beyond the first 512 bytes is not seen
  struct Case {
    const char* name;
    std::string content;
    FileTypeInfo want;
  };
  // Names such as doc.txt for a PDF contradict the content on purpose. The s suffix keeps embedded
  // zero bytes: without it "cursor" would be cut at its first byte and give an empty file. "AIFF"
  // is a separate literal because its A would otherwise be read as part of the hex escape before
  // it.
  const Case cases[] = {
      {"note.bin", "twenty bytes of text", {"text/plain; charset=utf-8", "txt"}},
      {"doc.txt", "%PDF-1.4\n%...", {"application/pdf", "pdf"}},
      {"page", "<!DOCTYPE html>\n<html></html>", {"text/html; charset=utf-8", "html"}},
      {"feed", "<?xml version=\"1.0\"?><rss/>", {"text/xml; charset=utf-8", "xml"}},
      {"blob", "\x01\x02\x03\x04"s, {"application/octet-stream", "bin"}},
      {"utf16", "\xFF\xFEh\x00i\x00"s, {"text/plain; charset=utf-16le", "txt"}},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, {"image/x-icon", "ico"}},
      {"aiff", "FORM\x00\x00\x00\x00" "AIFF"s, {"audio/aiff", ""}},
      {"book.doc", xls, {"application/vnd.ms-excel", "xls"}},
      {"mixed.doc", word_with_workbook, {"application/vnd.ms-excel", "xls"}},
      {"cut.doc", xls.substr(0, 600), {"application/vnd.ms-ole", "ole"}},
      {"sig-only", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, {"application/vnd.ms-ole", "ole"}},
      {"big.txt", big_text, {"text/plain; charset=utf-8", "txt"}},
      {"image", "\x89PNG\r\n\x1A\n"s + std::string(100, '\0'), {"image/png", "png"}},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write(c.name, c.content);
    auto got = TypeOf(path);
    // Stops the test on an error, since there is no value to compare below.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FileType, SystemTableForText) {
  testing::TempDir dir;
  std::string path = dir.Write("t", "a twenty byte text!\n");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto got = FileType(fd.get());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (FileTypeInfo{"text/plain; charset=utf-8", "txt"}));
}

TEST(FileType, EmptyFileIsEof) {
  testing::TempDir dir;
  auto got = TypeOf(dir.Write("empty", ""));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrEof()));
  EXPECT_EQ(got.error().Text(), "EOF");
}

TEST(FileType, ReadErrorIsReturned) {
  testing::TempDir dir;
  // A folder can be opened for reading, but read on it fails with EISDIR, which gives a first-read
  // error without any special setup.
  base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto got = FileType(fd.get(), FixtureTable());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Errno(), EISDIR);
}

TEST(FileType, OneReadOfAtMost512Bytes) {
  testing::TempDir dir;
  std::string path = dir.Write("long", std::string(4096, 'a'));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(FileType(fd.get(), FixtureTable()).ok());
  // Of 4096 bytes only the head is consumed; a second read of the same size would leave the
  // position at 1024.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 512);
}

TEST(FileType, CheckedInSamples) {
  // Small sample files kept under testdata/.
  struct Case {
    const char* file;
    FileTypeInfo want;
  };
  // The xls and msg samples are both compound files, so telling them apart takes the entries
  // inside, read through the descriptor.
  const Case cases[] = {
      {"sample.pdf", {"application/pdf", "pdf"}},
      {"sample.png", {"image/png", "png"}},
      {"sample.txt", {"text/plain; charset=utf-8", "txt"}},
      {"sample.xls", {"application/vnd.ms-excel", "xls"}},
      {"sample.msg", {"application/vnd.ms-outlook-message", "msg"}},
      {"sample.gz", {"application/gzip", "gz"}},
  };
  for (const auto& c : cases) {
    auto got = TypeOf(std::string(TAVRO_SOURCE_DIR) + "/core/platform/testdata/" + c.file);
    ASSERT_TRUE(got.ok()) << c.file;
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

}  // namespace
}  // namespace tavro::platform
