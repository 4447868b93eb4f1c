/*
 * Picks a MIME type by running a fixed series of tests over the start of the data and returning at
 * the first that passes. Byte-order marks come first, then markup, then the binary formats, told
 * by a plain prefix, a masked pattern or a small parser for MP4 and WebM. Only data that passes
 * none of them reaches the final scan, which separates text from binary by looking for control
 * bytes. The helpers keep no state and check lengths themselves, except Be32, which leaves that to
 * its caller.
 */
#include "core/platform/sniff.h"

#include <cstdint>

namespace tavro::platform {
namespace {

using namespace std::string_view_literals;

// Formats that need more than this are not recognised; an MP4 ftyp box longer than 512 bytes, for
// example, fails the size test in IsMp4.
constexpr size_t kSniffLen = 512;

bool IsWs(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool IsTagEnd(uint8_t c) { return c == 0x20 || c == 0x3E; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A masked pattern: (data & mask) == pattern, over pattern.size() bytes.
bool Masked(std::string_view d, std::string_view pattern, std::string_view mask) {
  // The mask must be at least as long as the pattern, since only the data's length is checked.
  // Where a mask byte is 0 the pattern byte must be 0 too, or nothing can match.
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<uint8_t>(d[i]) & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// substr clamps to the data's end, so data shorter than p compares unequal instead of reading past
// it.
bool Prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// Case-insensitive HTML tag after leading white space, ended by a space or
// ">" (the tag text is given in upper case).
bool HtmlTag(std::string_view d, std::string_view tag) {
  size_t i = 0;
  while (i < d.size() && IsWs(static_cast<uint8_t>(d[i]))) ++i;
  d = d.substr(i);
  // The extra byte is the terminator, so "<html" at the end of the data is not a tag. It also
  // keeps "<B" from claiming "<BODY" or "<pre>" from passing as "<P".
  if (d.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    if (Upper(d[k]) != tag[k]) return false;
  }
  return IsTagEnd(static_cast<uint8_t>(d[tag.size()]));
}

bool LeadingWsPrefix(std::string_view d, std::string_view p) {
  size_t i = 0;
  while (i < d.size() && IsWs(static_cast<uint8_t>(d[i]))) ++i;
  return Prefix(d.substr(i), p);
}

// The caller must make sure that i + 3 is inside d. Going through uint8_t stops bytes from 0x80 up
// from being sign-extended into the higher ones.
uint32_t Be32(std::string_view d, size_t i) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[i])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[i + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[i + 2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d[i + 3]));
}

// The "matches the signature for MP4" rule: an ftyp box whose major or
// compatible brands start with "mp4".
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = Be32(d, 0);
  // With the box inside d, the loop below can read up to box without further checks.
  if (box > d.size() || box % 4 != 0 || box < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16; bytes 12 to 15 hold the minor version and are skipped. A
  // 20-byte box has just one such brand.
  for (size_t off = 16; off + 4 <= box; off += 4) {
    if (d.substr(off, 3) == "mp4") return true;
  }
  return false;
}

bool IsWebm(std::string_view d) {
  if (!Prefix(d, "\x1A\x45\xDF\xA3"sv)) return false;
  // Looks for the doctype element's id, 42 82, near the start instead of parsing the header. The
  // first hit decides, even if the size or text after it does not fit.
  for (size_t i = 4; i + 6 <= d.size() && i < 38; ++i) {
    if (d[i] == '\x42' && d[i + 1] == '\x82') {
      size_t p = i + 2;
      // Skip the element size (variable-length integer).
      uint8_t lead = static_cast<uint8_t>(d[p]);
      // The position of the highest set bit gives the size field's length: 0x84 means one byte,
      // 0x40 two. A zero byte has no set bit and ends at 9, which the bounds test below must cope
      // with.
      size_t len = 1;
      while (len <= 8 && !(lead & (0x80 >> (len - 1)))) ++len;
      p += len;
      // The bounds test has to come first, because compare throws when p lies past the end.
      return p + 4 <= d.size() && d.compare(p, 4, "webm") == 0;
    }
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so they count as
// text.
bool IsBinaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);

  // Byte-order marks.
  if (Prefix(d, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (Prefix(d, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (Prefix(d, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  // Markup.
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (HtmlTag(d, tag)) return "text/html; charset=utf-8";
  }
  if (LeadingWsPrefix(d, "<?xml")) return "text/xml; charset=utf-8";

  // Documents.
  if (Prefix(d, "%PDF-")) return "application/pdf";
  if (Prefix(d, "%!PS-Adobe-")) return "application/postscript";

  // Images.
  if (Prefix(d, "\x00\x00\x01\x00"sv) || Prefix(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Prefix(d, "BM")) return "image/bmp";
  if (Prefix(d, "GIF87a") || Prefix(d, "GIF89a")) return "image/gif";
  // The zero mask bytes skip the RIFF size field. The sv suffix keeps the NULs, which would
  // otherwise cut both strings short.
  if (Masked(d, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) return "image/webp";
  if (Prefix(d, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (Prefix(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Audio and video.
  if (IsWebm(d)) return "video/webm";
  if (Masked(d, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "audio/aiff";
  if (Prefix(d, "ID3")) return "audio/mpeg";
  if (Prefix(d, "OggS\0"sv)) return "application/ogg";
  if (Prefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(d, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "video/avi";
  if (Masked(d, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv)) return "audio/wave";
  if (IsMp4(d)) return "video/mp4";

  // Fonts.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (Prefix(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (Prefix(d, "OTTO")) return "font/otf";
  if (Prefix(d, "ttcf")) return "font/collection";
  if (Prefix(d, "wOFF")) return "font/woff";
  if (Prefix(d, "wOF2")) return "font/woff2";

  // Archives.
  if (Prefix(d, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (Prefix(d, "PK\x03\x04"sv)) return "application/zip";
  if (Prefix(d, "Rar!\x1A\x07\x00"sv)) return "application/x-rar-compressed";

  // Empty data skips the loop and is text. Bytes from 0x80 up pass as well, with no check that
  // they form UTF-8.
  for (unsigned char c : d) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tavro::platform
