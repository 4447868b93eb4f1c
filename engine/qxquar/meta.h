// Entry metadata of the quarantine store: one small text file per entry,
// "<id>.meta", beside the neutralised content "<id>.dat".
//
//   qxquar-meta 1
//   id 0123456789abcdef0123456789abcdef
//   path /Users/a/Downloads/bad%20file.pdf
//   threat EICAR-Test-File
//   status 3
//   flags 0
//   time 1700000000
//   mtime 1699990000
//   ctime 1699990000
//   size 68
//   mode 33188
//   uid 501
//   sha256 <64 lower-case hex digits>
//   extra <lower-case hex of the extra data, or "-" when none>
//
// Every key appears once, in this order. Texts escape bytes below 0x21, '%'
// and 0x7f as %XX, so a value is one blank-free token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::qxquar {

struct EntryMeta {
  std::string id;
  std::string path;
  std::string threat;
  int32_t status = 0;
  uint32_t flags = 0;
  int64_t time = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  uint64_t size = 0;
  uint16_t mode = 0;
  uint32_t uid = 0;
  std::string sha256;  // lower-case hex
  std::vector<uint8_t> extra;
};

// Largest metadata file the reader accepts.
inline constexpr size_t kMaxMetaSize = 512 * 1024;

// True for the ids the store makes: 32 lower-case hexadecimal digits.
bool ValidId(std::string_view id);

std::string EncodeMeta(const EntryMeta& meta);

// Parses a metadata file; nullopt when it is not exactly the written form.
std::optional<EntryMeta> DecodeMeta(std::string_view text);

}  // namespace tavro::qxquar
