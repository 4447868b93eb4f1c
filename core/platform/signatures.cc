/*
 * Recognises a file's kind from its first bytes. A fixed table pairs each kind with a test, and
 * MatchKind walks it in order and returns the first that accepts. The tests compare bytes at fixed
 * offsets through At, while the zip-based and EBML ones search a little further into the buffer.
 * They see only the bytes passed in, so a short head can yield a more general kind or none. The
 * table is built once and never changes, which lets callers keep the pointers and spans handed
 * out.
 */
#include "core/platform/signatures.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tavro::platform {
namespace {

using Bytes = std::string_view;

// The size check must come first: compare() throws when the offset lies past the end.
bool At(Bytes b, size_t off, std::string_view sig) {
  return b.size() >= off + sig.size() && b.compare(off, sig.size(), sig) == 0;
}
bool Starts(Bytes b, std::string_view sig) { return At(b, 0, sig); }
// Without the cast, bytes from 0x80 up would be negative where char is signed and spoil the shifts
// and comparisons. The index is not checked here, so callers test the size first.
uint8_t U8(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

using namespace std::string_view_literals;

bool IsZipLocal(Bytes b) { return Starts(b, "PK\x03\x04"sv); }

// The names of the zip's local file entries that lie within `b`, in order.
// Stops at the first entry whose data runs past the buffer.
template <typename Fn>
void ForEachZipName(Bytes b, Fn fn) {
  size_t off = 0;
  // A local header has 30 fixed bytes before its name, and all of them must be in the buffer
  // before the fields are read. The limit of 16 entries bounds the work on archives with many
  // small files.
  for (int i = 0; i < 16 && At(b, off, "PK\x03\x04"sv) && off + 30 <= b.size(); ++i) {
    size_t name_len = U8(b, off + 26) | (U8(b, off + 27) << 8);
    size_t extra_len = U8(b, off + 28) | (U8(b, off + 29) << 8);
    // The fields are little-endian. The top byte is widened before its shift because a value from
    // 0x80 up would not fit a signed int after moving 24 bits.
    size_t comp_size = U8(b, off + 18) | (U8(b, off + 19) << 8) | (U8(b, off + 20) << 16) |
                       (static_cast<size_t>(U8(b, off + 21)) << 24);
    uint16_t flags = U8(b, off + 6) | (U8(b, off + 7) << 8);
    // A name cut off by the end of the buffer is not passed on. The callback returns true to end
    // the walk.
    if (off + 30 + name_len > b.size()) return;
    if (fn(b.substr(off + 30, name_len))) return;
    // With a data descriptor the size is not in the header: look for the
    // next header instead.
    size_t next = off + 30 + name_len + extra_len;
    if (flags & 0x08) {
      size_t p = b.find("PK\x03\x04"sv, next);
      if (p == Bytes::npos) return;
      off = p;
    } else {
      // Without a descriptor the next header follows the data directly: at offset 0, a 19-byte
      // name, no extra field and 100 bytes of data put it at 30 + 19 + 0 + 100 = 149.
      if (comp_size > b.size()) return;
      off = next + comp_size;
    }
  }
}

// Office Open XML: a zip whose part names show the application folder.
bool IsOoxml(Bytes b, std::string_view folder) {
  if (!IsZipLocal(b)) return false;
  bool found = false;
  ForEachZipName(b, [&](Bytes name) {
    // The first entry is often "[Content_Types].xml", which does not tell the formats apart, so
    // later names are tried as well. A name shorter than the folder simply fails to match.
    if (name.substr(0, folder.size()) == folder) {
      found = true;
      return true;
    }
    return false;
  });
  return found;
}

// Compares only the main brand, the four bytes at offset 8; the compatible brands that may follow
// are not read. Brands are four characters long, so shorter ones carry a trailing space, as in
// "M4A ".
bool IsFtyp(Bytes b, std::initializer_list<std::string_view> brands) {
  if (!At(b, 4, "ftyp")) return false;
  if (b.size() < 12) return false;
  Bytes brand = b.substr(8, 4);
  for (auto want : brands) {
    if (brand == want) return true;
  }
  return false;
}

bool IsEbmlDocType(Bytes b, std::string_view doctype) {
  if (!Starts(b, "\x1A\x45\xDF\xA3"sv)) return false;
  // The DocType element (0x42 0x82) sits in the first few dozen bytes.
  Bytes head = b.substr(0, 64);
  // The value starts at p + 3, after two identifier bytes and one length byte: 42 82 84 is
  // followed by "webm". The same two bytes may turn up earlier by chance, so the search goes on
  // after a mismatch. The whole value must lie within the first 64 bytes.
  size_t p = head.find("\x42\x82"sv);
  while (p != Bytes::npos) {
    if (At(head, p + 3, doctype)) return true;
    p = head.find("\x42\x82"sv, p + 1);
  }
  return false;
}

bool IsMp3(Bytes b) {
  if (Starts(b, "ID3")) return true;
  return b.size() >= 2 && U8(b, 0) == 0xFF && (U8(b, 1) == 0xFB || U8(b, 1) == 0xF3 || U8(b, 1) == 0xF2);
}

bool IsTiffCr2(Bytes b) {
  // The sv suffix keeps the zero bytes in the signature. As a plain C string "MM\0*" would end
  // after "MM" and match far too much.
  return (Starts(b, "II*\0"sv) || Starts(b, "MM\0*"sv)) && At(b, 8, "CR");
}

bool IsEot(Bytes b) {
  return b.size() > 35 && U8(b, 34) == 0x4C && U8(b, 35) == 0x50 &&
         (At(b, 8, "\x02\x00\x01"sv) || At(b, 8, "\x01\x00\x00"sv) || At(b, 8, "\x02\x00\x02"sv));
}

bool IsMpeg(Bytes b) {
  // The range check keeps icons out: they begin 00 00 01 00, and 0x00 is below 0xB0.
  return Starts(b, "\x00\x00\x01"sv) && b.size() > 3 && U8(b, 3) >= 0xB0 && U8(b, 3) <= 0xBF;
}

// Word, Excel and PowerPoint files of the old format share this signature. The doc entry comes
// first in the table, so MatchKind reports doc for all three.
constexpr std::string_view kCfb = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;

// The test is a plain function pointer, so a lambda used here cannot capture anything.
struct Entry {
  FileKind kind;
  bool (*test)(Bytes);
};

// Overlapping kinds are tried from the specific to the general: the zip-based
// formats before zip, deb before ar, cr2 before tiff.
const std::array<Entry, 60>& Table() {
  // The size 60 is repeated in KnownKinds and must change with the number of entries. With too few
  // entries the remaining test pointers would be null, and MatchKind would call them.
  static const std::array<Entry, 60> table = {{
      {{"epub", "application/epub+zip"},
       [](Bytes b) { return IsZipLocal(b) && At(b, 30, "mimetypeapplication/epub+zip"); }},
      {{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
       [](Bytes b) { return IsOoxml(b, "word/"); }},
      {{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
       [](Bytes b) { return IsOoxml(b, "xl/"); }},
      {{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
       [](Bytes b) { return IsOoxml(b, "ppt/"); }},
      {{"zip", "application/zip"},
       [](Bytes b) {
         // Besides the local header this accepts 05 06, the start of an empty archive, and 07 08,
         // the marker of a split one. The Office and epub tests need 03 04.
         return b.size() > 3 && b[0] == 'P' && b[1] == 'K' &&
                ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8));
       }},
      {{"tar", "application/x-tar"}, [](Bytes b) { return At(b, 257, "ustar"); }},
      {{"rar", "application/x-rar-compressed"},
       [](Bytes b) { return Starts(b, "Rar!\x1A\x07"sv) && b.size() > 6 && (b[6] == 0 || b[6] == 1); }},
      {{"gz", "application/gzip"}, [](Bytes b) { return Starts(b, "\x1F\x8B\x08"sv); }},
      {{"bz2", "application/x-bzip2"}, [](Bytes b) { return Starts(b, "BZh"); }},
      {{"7z", "application/x-7z-compressed"}, [](Bytes b) { return Starts(b, "7z\xBC\xAF\x27\x1C"sv); }},
      {{"xz", "application/x-xz"}, [](Bytes b) { return Starts(b, "\xFD" "7zXZ\x00"sv); }},
      {{"pdf", "application/pdf"}, [](Bytes b) { return Starts(b, "%PDF"); }},
      {{"exe", "application/x-msdownload"}, [](Bytes b) { return Starts(b, "MZ"); }},
      {{"swf", "application/x-shockwave-flash"},
       [](Bytes b) { return b.size() > 2 && (b[0] == 'F' || b[0] == 'C' || b[0] == 'Z') && At(b, 1, "WS"); }},
      {{"rtf", "application/rtf"}, [](Bytes b) { return Starts(b, "{\\rtf"); }},
      {{"eot", "application/octet-stream"}, IsEot},
      {{"ps", "application/postscript"}, [](Bytes b) { return Starts(b, "%!"); }},
      {{"sqlite", "application/x-sqlite3"}, [](Bytes b) { return Starts(b, "SQLite format 3\0"sv); }},
      {{"nes", "application/x-nintendo-nes-rom"}, [](Bytes b) { return Starts(b, "NES\x1A"sv); }},
      {{"crx", "application/x-google-chrome-extension"}, [](Bytes b) { return Starts(b, "Cr24"); }},
      {{"cab", "application/vnd.ms-cab-compressed"},
       [](Bytes b) { return Starts(b, "MSCF\0\0\0\0"sv) || Starts(b, "ISc("); }},
      {{"deb", "application/x-deb"}, [](Bytes b) { return Starts(b, "!<arch>\ndebian-binary"); }},
      {{"ar", "application/x-unix-archive"}, [](Bytes b) { return Starts(b, "!<arch>\n"); }},
      {{"Z", "application/x-compress"},
       [](Bytes b) { return Starts(b, "\x1F\xA0"sv) || Starts(b, "\x1F\x9D"sv); }},
      {{"lz", "application/x-lzip"}, [](Bytes b) { return Starts(b, "LZIP"); }},
      {{"rpm", "application/x-rpm"}, [](Bytes b) { return Starts(b, "\xED\xAB\xEE\xDB"sv); }},
      {{"elf", "application/x-executable"}, [](Bytes b) { return Starts(b, "\x7F" "ELF"sv); }},
      {{"mid", "audio/midi"}, [](Bytes b) { return Starts(b, "MThd"); }},
      {{"mp3", "audio/mpeg"}, IsMp3},
      {{"m4a", "audio/m4a"}, [](Bytes b) { return IsFtyp(b, {"M4A "}) || Starts(b, "M4A "); }},
      {{"ogg", "audio/ogg"}, [](Bytes b) { return Starts(b, "OggS"); }},
      {{"flac", "audio/x-flac"}, [](Bytes b) { return Starts(b, "fLaC"); }},
      {{"wav", "audio/x-wav"}, [](Bytes b) { return Starts(b, "RIFF") && At(b, 8, "WAVE"); }},
      {{"amr", "audio/amr"}, [](Bytes b) { return Starts(b, "#!AMR\n"); }},
      {{"doc", "application/msword"}, [](Bytes b) { return Starts(b, kCfb); }},
      {{"xls", "application/vnd.ms-excel"}, [](Bytes b) { return Starts(b, kCfb); }},
      {{"ppt", "application/vnd.ms-powerpoint"}, [](Bytes b) { return Starts(b, kCfb); }},
      {{"woff", "application/font-woff"},
       [](Bytes b) { return Starts(b, "wOFF") && (At(b, 4, "\x00\x01\x00\x00"sv) || At(b, 4, "OTTO")); }},
      {{"woff2", "application/font-woff"},
       [](Bytes b) { return Starts(b, "wOF2") && (At(b, 4, "\x00\x01\x00\x00"sv) || At(b, 4, "OTTO")); }},
      {{"ttf", "application/font-sfnt"}, [](Bytes b) { return Starts(b, "\x00\x01\x00\x00\x00"sv); }},
      {{"otf", "application/font-sfnt"}, [](Bytes b) { return Starts(b, "OTTO\x00"sv); }},
      {{"jpg", "image/jpeg"}, [](Bytes b) { return Starts(b, "\xFF\xD8\xFF"sv); }},
      {{"png", "image/png"}, [](Bytes b) { return Starts(b, "\x89PNG"sv); }},
      {{"gif", "image/gif"}, [](Bytes b) { return Starts(b, "GIF8"); }},
      {{"webp", "image/webp"}, [](Bytes b) { return Starts(b, "RIFF") && At(b, 8, "WEBP"); }},
      {{"cr2", "image/x-canon-cr2"}, IsTiffCr2},
      {{"tif", "image/tiff"}, [](Bytes b) { return Starts(b, "II*\0"sv) || Starts(b, "MM\0*"sv); }},
      {{"bmp", "image/bmp"}, [](Bytes b) { return Starts(b, "BM"); }},
      {{"jxr", "image/vnd.ms-photo"}, [](Bytes b) { return Starts(b, "II\xBC"sv); }},
      {{"psd", "image/vnd.adobe.photoshop"}, [](Bytes b) { return Starts(b, "8BPS"); }},
      {{"ico", "image/x-icon"}, [](Bytes b) { return Starts(b, "\x00\x00\x01\x00"sv); }},
      {{"mp4", "video/mp4"},
       [](Bytes b) {
         // The M4V brands are left out on purpose of the order: such files fall through to the m4v
         // entry below.
         return IsFtyp(b, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41",
                           "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NDSH", "NDSM", "NDSP", "NDSS",
                           "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P "});
       }},
      {{"m4v", "video/x-m4v"}, [](Bytes b) { return IsFtyp(b, {"M4V ", "M4VH", "M4VP"}); }},
      {{"mkv", "video/x-matroska"}, [](Bytes b) { return IsEbmlDocType(b, "matroska"); }},
      {{"webm", "video/webm"}, [](Bytes b) { return IsEbmlDocType(b, "webm"); }},
      {{"mov", "video/quicktime"},
       [](Bytes b) {
         // Older QuickTime files have no ftyp box, so the type of the first box, at offset 4, is
         // accepted in its place.
         return IsFtyp(b, {"qt  "}) || At(b, 4, "moov") || At(b, 4, "mdat") || At(b, 4, "wide") ||
                At(b, 4, "free") || At(b, 4, "skip") || At(b, 4, "pnot");
       }},
      {{"avi", "video/x-msvideo"}, [](Bytes b) { return Starts(b, "RIFF") && At(b, 8, "AVI "); }},
      {{"wmv", "video/x-ms-wmv"},
       [](Bytes b) { return Starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9"sv); }},
      {{"mpg", "video/mpeg"}, IsMpeg},
      {{"flv", "video/x-flv"}, [](Bytes b) { return Starts(b, "FLV\x01"sv); }},
  }};
  return table;
}

}  // namespace

std::span<const FileKind> KnownKinds() {
  // Copied from the table on first use, in matching order. The array is static, so the returned
  // span stays valid.
  static const std::array<FileKind, 60> kinds = [] {
    std::array<FileKind, 60> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = Table()[i].kind;
    return out;
  }();
  return kinds;
}

const FileKind* MatchKind(std::string_view head) {
  // This must stay a reference: the result points into the table, and a local copy would leave it
  // dangling. An empty head matches no entry and gives null. A tar needs at least 262 bytes of
  // head, as "ustar" sits at 257. A docx whose "word/" part lies beyond the head is reported as
  // zip.
  const auto& table = Table();
  for (const auto& e : table) {
    if (e.test(head)) return &e.kind;
  }
  return nullptr;
}

// Goes by extension, so doc here stands for any file with the shared signature.
bool IsCompoundFileKind(const FileKind& kind) {
  return kind.ext == "doc" || kind.ext == "xls" || kind.ext == "ppt";
}

}  // namespace tavro::platform
