/*
 * Builds small byte buffers that imitate real files and checks which table entry MatchKind picks
 * for them. Helpers assemble the formats whose telling bytes sit behind a header or a length, such
 * as zip entries and EBML, and Pad fills short samples out with zeros. The main test collects the
 * extensions it has seen, so losing a kind's last sample shows up as a wrong count. The others
 * check the table itself, the compound-file group and buffers that must match nothing.
 */
#include "core/platform/signatures.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

using namespace std::string_literals;

// Zeros are only added: a head of n bytes or more comes back unchanged. Samples with NUL bytes use
// the s suffix, because a plain literal would end at its first NUL when turned into a string.
std::string Pad(std::string head, size_t n = 64) {
  if (head.size() < n) head.resize(n, '\0');
  return head;
}

// A zip local file header naming `name`, with `data` stored after it.
std::string ZipEntry(const std::string& name, const std::string& data = "") {
  // These fields take 18 bytes; the sizes and lengths added below bring the header to 30, where
  // the name starts. The checksum stays zero even when there is data, so the result suits a header
  // scan, not a reader that verifies contents.
  std::string h = "PK\x03\x04"s + "\x14\x00"s + "\x00\x00"s + "\x00\x00"s + "\x00\x00\x00\x00"s +
                  "\x00\x00\x00\x00"s;
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // Both sizes are equal because the data is stored uncompressed. They let a scanner step to the
  // next entry: "[Content_Types].xml" with "<x/>" takes 30 + 19 + 4 bytes, so an entry appended to
  // it starts at offset 53.
  h += le32(static_cast<uint32_t>(data.size())) + le32(static_cast<uint32_t>(data.size()));
  // Only the low byte of the name length is written, so names must stay under 256 bytes.
  h += std::string{static_cast<char>(name.size()), 0} + "\x00\x00"s;
  return h + name + data;
}

std::string Riff(const char* form) { return Pad("RIFF\x10\x00\x00\x00"s + form); }
// The literal is split before "ftyp" because f is a hex digit and would be read as part of the
// \x18 escape. Brands are four characters, space-padded as in "qt  ".
std::string Ftyp(const char* brand) { return Pad("\x00\x00\x00\x18" "ftyp"s + brand + "\x00\x00\x00\x00"s); }
std::string Ebml(const char* doctype) {
  std::string d = doctype;
  // The top bit of the size byte marks a one-byte length: "matroska" gives 0x88 and "webm" gives
  // 0x84.
  return Pad("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82"s + static_cast<char>(0x80 | d.size()) + d);
}

TEST(MatchKind, EveryKind) {
  std::string tar(512, '\0');
  // The magic sits at offset 257, beyond Pad's 64 bytes, so this sample is a whole 512-byte block.
  tar.replace(257, 8, "ustar\x00" "00"s);
  std::string eot(64, '\0');
  eot.replace(8, 3, "\x02\x00\x01"s);
  eot.replace(34, 2, "LP");
  struct Case {
    std::string bytes;
    const char* ext;
    const char* mime;
  };
  // Some samples fit two formats and pin down which one wins: cr2 starts with the same four bytes
  // as the first tif, deb starts with the ar magic, and epub, docx, xlsx and pptx are zip files
  // too.
  const Case cases[] = {
      {ZipEntry("mimetype", "application/epub+zip"), "epub", "application/epub+zip"},
      {ZipEntry("a.txt", "hello"), "zip", "application/zip"},
      {Pad("PK\x05\x06"s), "zip", "application/zip"},
      {tar, "tar", "application/x-tar"},
      {Pad("Rar!\x1A\x07\x00"s), "rar", "application/x-rar-compressed"},
      {Pad("Rar!\x1A\x07\x01\x00"s), "rar", "application/x-rar-compressed"},
      {Pad("\x1F\x8B\x08"s), "gz", "application/gzip"},
      {Pad("BZh91AY"), "bz2", "application/x-bzip2"},
      {Pad("7z\xBC\xAF\x27\x1C"s), "7z", "application/x-7z-compressed"},
      {Pad("\xFD" "7zXZ\x00"s), "xz", "application/x-xz"},
      {Pad("%PDF-1.7"), "pdf", "application/pdf"},
      {Pad("MZ\x90\x00"s), "exe", "application/x-msdownload"},
      {Pad("FWS\x0A"), "swf", "application/x-shockwave-flash"},
      {Pad("CWS\x0A"), "swf", "application/x-shockwave-flash"},
      {Pad("{\\rtf1\\ansi"), "rtf", "application/rtf"},
      {eot, "eot", "application/octet-stream"},
      {Pad("%!PS-Adobe-3.0"), "ps", "application/postscript"},
      {Pad("SQLite format 3\x00"s), "sqlite", "application/x-sqlite3"},
      {Pad("NES\x1A"), "nes", "application/x-nintendo-nes-rom"},
      {Pad("Cr24\x02\x00"s), "crx", "application/x-google-chrome-extension"},
      {Pad("MSCF\x00\x00\x00\x00"s), "cab", "application/vnd.ms-cab-compressed"},
      {Pad("!<arch>\ndebian-binary   "), "deb", "application/x-deb"},
      {Pad("!<arch>\nfoo.o/   "), "ar", "application/x-unix-archive"},
      {Pad("\x1F\x9D\x90"s), "Z", "application/x-compress"},
      {Pad("LZIP\x01"), "lz", "application/x-lzip"},
      {Pad("\xED\xAB\xEE\xDB\x03"s), "rpm", "application/x-rpm"},
      {Pad("\x7F" "ELF\x02\x01"s), "elf", "application/x-executable"},
      {Pad("MThd\x00\x00\x00\x06"s), "mid", "audio/midi"},
      {Pad("ID3\x04"), "mp3", "audio/mpeg"},
      {Pad("\xFF\xFB\x90"s), "mp3", "audio/mpeg"},
      {Ftyp("M4A "), "m4a", "audio/m4a"},
      {Pad("OggS\x00\x02"s), "ogg", "audio/ogg"},
      {Pad("fLaC\x00"s), "flac", "audio/x-flac"},
      {Riff("WAVEfmt "), "wav", "audio/x-wav"},
      {Pad("#!AMR\n"), "amr", "audio/amr"},
      {Pad("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s), "doc", "application/msword"},
      {ZipEntry("word/document.xml"), "docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {ZipEntry("[Content_Types].xml", "<x/>") + ZipEntry("xl/workbook.xml"), "xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {ZipEntry("_rels/.rels", "<r/>") + ZipEntry("ppt/presentation.xml"), "pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {Pad("wOFF\x00\x01\x00\x00"s), "woff", "application/font-woff"},
      {Pad("wOF2OTTO"), "woff2", "application/font-woff"},
      {Pad("\x00\x01\x00\x00\x00\x10"s), "ttf", "application/font-sfnt"},
      {Pad("OTTO\x00\x0A"s), "otf", "application/font-sfnt"},
      {Pad("\xFF\xD8\xFF\xE0"s), "jpg", "image/jpeg"},
      {Pad("\x89PNG\r\n\x1A\n"s), "png", "image/png"},
      {Pad("GIF89a"), "gif", "image/gif"},
      {Riff("WEBPVP8 "), "webp", "image/webp"},
      {Pad("II*\x00\x10\x00\x00\x00" "CR\x02\x00"s), "cr2", "image/x-canon-cr2"},
      {Pad("II*\x00\x08\x00\x00\x00"s), "tif", "image/tiff"},
      {Pad("MM\x00*\x00\x00\x00\x08"s), "tif", "image/tiff"},
      {Pad("BM\x36\x00"s), "bmp", "image/bmp"},
      {Pad("II\xBC\x01"s), "jxr", "image/vnd.ms-photo"},
      {Pad("8BPS\x00\x01"s), "psd", "image/vnd.adobe.photoshop"},
      {Pad("\x00\x00\x01\x00\x01\x00"s), "ico", "image/x-icon"},
      {Ftyp("isom"), "mp4", "video/mp4"},
      {Ftyp("mp42"), "mp4", "video/mp4"},
      {Ftyp("M4V "), "m4v", "video/x-m4v"},
      {Ebml("matroska"), "mkv", "video/x-matroska"},
      {Ebml("webm"), "webm", "video/webm"},
      {Ftyp("qt  "), "mov", "video/quicktime"},
      {Pad("\x00\x00\x00\x08moov"s), "mov", "video/quicktime"},
      {Riff("AVI LIST"), "avi", "video/x-msvideo"},
      {Pad("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00"s), "wmv", "video/x-ms-wmv"},
      {Pad("\x00\x00\x01\xBA\x44"s), "mpg", "video/mpeg"},
      {Pad("FLV\x01\x05"s), "flv", "video/x-flv"},
  };
  // A set, because kinds with two samples, such as rar and tif, must count once.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    const FileKind* k = MatchKind(c.bytes);
    ASSERT_NE(k, nullptr) << c.ext;
    EXPECT_EQ(k->ext, c.ext);
    EXPECT_EQ(k->mime, c.mime) << c.ext;
    covered.insert(c.ext);
  }
  // Every kind but xls and ppt (which share doc's test) has a sample.
  EXPECT_EQ(covered.size(), 58u);
}

TEST(MatchKind, TableHasSixtyDistinctKinds) {
  auto kinds = KnownKinds();
  ASSERT_EQ(kinds.size(), 60u);
  std::set<std::string_view> exts;
  for (const auto& k : kinds) exts.insert(k.ext);
  EXPECT_EQ(exts.size(), 60u);
  for (auto e : {"doc", "xls", "ppt", "Z", "woff2", "flv"}) EXPECT_TRUE(exts.count(e)) << e;
}

TEST(MatchKind, CompoundFileKinds) {
  int n = 0;
  for (const auto& k : KnownKinds()) n += IsCompoundFileKind(k);
  EXPECT_EQ(n, 3);
  // Exactly the eight signature bytes, unpadded. The temporary string is gone after this
  // statement, so k must not point into the buffer.
  const FileKind* k = MatchKind("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(IsCompoundFileKind(*k));
}

TEST(MatchKind, UnknownBuffers) {
  // Near misses probe lengths as well as values: cut-off signatures, a RIFF container of an
  // unlisted form, and 512 zeros, which reach tar's offset 257 but lack its magic.
  const std::string cases[] = {
      "",
      "hello, world\n",
      "<html><body></body></html>",
      "\xD0\xCF\x11\xE0\xA1\xB1\x1A"s,  // one byte short of the signature
      "PK",
      "RIFF\x10\x00\x00\x00XXXX"s,
      "\x1A\x45\xDF\xA3"s,  // EBML without a doctype
      std::string(512, '\0'),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchKind(c), nullptr) << c;
    EXPECT_FALSE(IsKnownKind(c));
  }
}

}  // namespace
}  // namespace tavro::platform
