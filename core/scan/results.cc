/*
 * Turns the engine's raw numbers into names, ranks and texts, and file identities into strings and
 * back. The lookups share three constant tables, each built on first use, and a key without an
 * entry falls back to a default instead of an error. A stamp is taken from stat data and formatted
 * as text; parsing reads it back so that it can be compared with a later stat.
 */
#include "core/scan/results.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"

namespace tavro::scan {

FileStamp FileStamp::Of(const struct stat& st) {
  // Seconds and nanoseconds fold into one count: 2 s and 5 ns give 2000000005. The cast comes
  // first so that the product is computed in 64 bits.
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool FileStamp::Matches(const struct stat& st) const {
  const FileStamp now = Of(st);
  // The missing change time is a wildcard only on this side; with it, device and inode alone
  // decide.
  return now.dev == dev && now.ino == ino && (ctime_ns == kNoCtime || now.ctime_ns == ctime_ns);
}

std::string FormatFileStamp(const FileStamp& s) {
  std::string out = std::to_string(s.dev) + ":" + std::to_string(s.ino);
  if (s.ctime_ns != kNoCtime) out += ":" + std::to_string(s.ctime_ns);
  return out;
}

std::optional<FileStamp> ParseFileStamp(std::string_view text) {
  std::vector<uint64_t> parts;
  for (;;) {
    const size_t colon = text.find(':');
    // Without a further colon the count is npos, which takes the rest of the text.
    const std::string_view part = text.substr(0, colon);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Requiring the number to end where the part ends rejects trailing characters, and ec catches
    // values beyond 64 bits. "1:2:" fails too, as its last part is empty.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  FileStamp s{parts[0], parts[1], kNoCtime};
  if (parts.size() == 3) {
    // Keeps the cast from going negative: 18446744073709551615 would become -1, which is kNoCtime,
    // and pass for a stamp without a change time.
    if (parts[2] > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    s.ctime_ns = static_cast<int64_t>(parts[2]);
  }
  return s;
}

namespace {

struct ThreatInfo {
  const char* name;
  int32_t severity;
  int32_t category;
};

const std::map<int64_t, const char*>& StatusNames() {
  // Allocated once and never freed, so the table stays usable even while other static objects are
  // being destroyed.
  static const auto* m = new std::map<int64_t, const char*>{
      {0, "failed"},       {1, "clean"},
      {2, "disinfected"},  {3, "infected"},
      {4, "suspicious"},   {5, "deleted"},
      {6, "moved"},        {8, "updfailed"},
      {10, "pwdprotected"}, {0x40000000, "rebootneeded"},
      // Matched as the sign-extended 32-bit value.
      {static_cast<int32_t>(0x80001000u), "flagupdfailed"},
  };
  return *m;
}

const std::map<int64_t, ThreatInfo>& Threats() {
  static const auto* m = new std::map<int64_t, ThreatInfo>{
      {-1, {"Unknown", 0, 17}},
      {0, {"Virus.Generic", 1, 34}},
      {1, {"Spyware", 2, 36}},
      {2, {"Adware", 4, 1}},
      {3, {"Misc (Spam)", 0, 17}},
      {4, {"Rootkit", 2, 23}},
      {5, {"Dialer", 2, 7}},
      {6, {"Potentially Unwanted Program", 5, 14}},
      {7, {"Misc (Archbomb)", 0, 17}},
  };
  return *m;
}

const std::map<uint32_t, const char*>& CodeTexts() {
  static const auto* m = new std::map<uint32_t, const char*>{
      {0xC0000000, "failed"},
      {0xC0000001, "file open"},
      {0xC0000002, "file create"},
      {0xC0000003, "file seek"},
      {0xC0000004, "file remove"},
      {0xC0000005, "file copy"},
      {0xC0000006, "file rename"},
      {0xC0000007, "file move"},
      {0xC000000B, "dir find"},
      {0xC000000F, "function init"},
      {0xC0000010, "no memory"},
      {0xC0000011, "path error"},
      {0xC0000012, "invalid handle"},
      {0xC0000013, "disinfect"},
      {0xC0000015, "not supported"},
      {0xC0000017, "param 2"},
      {0xC0000018, "param 3"},
      {0xC0000019, "param 4"},
      {0xC000001A, "param 5"},
      {0xC000001B, "file read"},
      {0xC000001C, "utf conversion"},
      {0xC000001D, "path access"},
      {0xC000001E, "tmp path"},
      {0xC000001F, "plugin"},
      {0xC0000020, "file write"},
      {0xC0001002, "dbinfo unavailable"},
      {0xC0001003, "loading engine"},
      {0xC0001004, "allocating engine"},
      {0xC0001005, "shmem mapping"},
      {0xC0001006, "file information"},
      {0xC0001007, "init required"},
      {0xC0001008, "invalid argument"},
      {0xC0001009, "busy"},
      {0xC000100A, "could not set priority"},
      {0xC000100B, "not update instance"},
      {0xC000100C, "could not initilize"},
  };
  return *m;
}

}  // namespace

std::string StatusType::String() const {
  // The key is the full 64-bit value: -2147479552 finds "flagupdfailed", while 2147487744, the
  // same low 32 bits without the sign, gives "unknown".
  auto it = StatusNames().find(value);
  return it == StatusNames().end() ? "unknown" : it->second;
}

std::string ThreatType::String() const {
  auto it = Threats().find(value);
  return it == Threats().end() ? "Unknown" : it->second.name;
}

int32_t ThreatType::Severity() const {
  auto it = Threats().find(value);
  return it == Threats().end() ? 0 : it->second.severity;
}

int32_t ThreatType::Category() const {
  auto it = Threats().find(value);
  // The fallback category 0 differs from the 17 stored for -1, although both are named "Unknown".
  return it == Threats().end() ? 0 : it->second.category;
}

int GetOptionFlag(Options opts, Options flag) { return (opts & flag) != 0 ? 1 : 0; }

std::string ShimErrorString(int32_t code) {
  // The table is keyed by the unsigned bit pattern, so the signed code -1073741823 is looked up as
  // 0xC0000001 and gives "file open".
  auto it = CodeTexts().find(static_cast<uint32_t>(code));
  if (it != CodeTexts().end()) return it->second;
  return base::Sprintf("%d", code);
}

}  // namespace tavro::scan
