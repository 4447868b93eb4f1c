#include "core/platform/cfb_reader.h"
#include "base/strings.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace tavro::platform {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr size_t kHeaderSize = 512;
constexpr size_t kHeaderDifat = 109;
constexpr size_t kEntrySize = 128;

// What a file may cost, whatever its header's counts and its apparent size
// say (a sparse file can claim 2^62 bytes while holding one header): every
// table grows only with what was read, and these caps bound the reading.
// The allocation table list covers 4 GiB of 512-byte sectors (more than
// version 3 allows) and 256 GiB of 4 KiB ones; a directory that needs more
// entries than documents, messages and installers have is refused.
constexpr size_t kMaxFatSectors = size_t{1} << 16;
constexpr size_t kMaxEntries = size_t{1} << 16;
// The most the caps above can need: 16 MiB of directory and its table, the
// DIFAT chain and the header; anything past it is a chain going round.
constexpr uint64_t kMaxReadBytes = uint64_t{32} << 20;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

base::Error Damaged(const char* what) { return base::Errorf("compound file: %s", what); }


// The entry name: UTF-16LE, at most 31 characters and a terminator; the
// stored length counts bytes including the terminator.
std::string DecodeName(const uint8_t* p, uint16_t len_bytes) {
  size_t units = std::min<size_t>(len_bytes / 2, 32);
  if (units > 0) --units;
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = U16(p + 2 * i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = U16(p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo < 0xE000) {
        base::AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    base::AppendUtf8(&out, u);
  }
  return out;
}

// Sector geometry and the allocation table, read on demand.
class Sectors {
 public:
  // `size` is the apparent size: it bounds the sector numbers that are
  // valid, never what is allocated or read.
  Sectors(ReaderAt& src, uint32_t shift, uint64_t size) : src_(src), size_(1u << shift) {
    count_ = size <= size_ ? 0 : (size - size_ + size_ - 1) / size_;
    per_ = size_ / 4;
  }
  uint64_t count() const { return count_; }
  uint32_t size() const { return size_; }
  uint32_t per() const { return per_; }
  std::vector<uint32_t>& fat_sectors() { return fat_sectors_; }

  bool Valid(uint32_t s) const { return s < count_; }

  base::Error Read(uint32_t s, std::vector<uint8_t>& buf) {
    if (!Valid(s)) return Damaged("sector out of range");
    if (read_ + size_ > kMaxReadBytes) return Damaged("too much to read");
    read_ += size_;
    buf.resize(size_);
    auto n = src_.ReadAt(buf.data(), size_, (static_cast<uint64_t>(s) + 1) * size_);
    if (!n.ok()) return n.error();
    if (*n != size_) return Damaged("truncated sector");
    return {};
  }

  base::Result<uint32_t> Next(uint32_t s) {
    uint32_t idx = s / per_;
    if (idx >= fat_sectors_.size()) return Damaged("sector not in allocation table");
    uint32_t fs = fat_sectors_[idx];
    if (fs != cached_ || cache_.empty()) {
      TAVRO_RETURN_IF_ERROR(Read(fs, cache_));
      cached_ = fs;
    }
    return U32(cache_.data() + (s % per_) * 4);
  }

 private:
  ReaderAt& src_;
  uint32_t size_;
  uint32_t per_;
  uint64_t count_;
  uint64_t read_ = kHeaderSize;
  std::vector<uint32_t> fat_sectors_;
  std::vector<uint8_t> cache_;
  uint32_t cached_ = kEndOfChain;
};

}  // namespace

std::string CfbEntry::ClsidText() const {
  const uint8_t* c = clsid.data();
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", U32(c), U16(c + 4), U16(c + 6), c[8],
                       c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
}

base::Result<CfbReader> CfbReader::Open(ReaderAt& source) {
  auto size = source.Size();
  if (!size.ok()) return size.error();
  uint8_t h[kHeaderSize];
  auto n = source.ReadAt(h, sizeof h, 0);
  if (!n.ok()) return n.error();
  if (*n != sizeof h) return Damaged("truncated header");
  if (std::memcmp(h, kSignature.data(), kSignature.size()) != 0) return Damaged("bad signature");
  if (U16(h + 28) != 0xFFFE) return Damaged("bad byte order");
  uint16_t major = U16(h + 26);
  uint16_t shift = U16(h + 30);
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return Damaged("bad version");

  Sectors sectors(source, shift, *size);
  uint32_t num_fat = U32(h + 44);
  uint32_t first_dir = U32(h + 48);
  uint32_t first_difat = U32(h + 68);
  if (num_fat > sectors.count()) return Damaged("too many allocation table sectors");

  // Where the allocation table's sectors are: 109 in the header, the rest in
  // a chain of DIFAT sectors whose last slot links to the next. Only the
  // first kMaxFatSectors are listed; a directory beyond them is damage.
  const size_t wanted = std::min<size_t>(num_fat, kMaxFatSectors);
  auto& fat = sectors.fat_sectors();
  for (size_t i = 0; i < kHeaderDifat && fat.size() < wanted; ++i) fat.push_back(U32(h + 76 + 4 * i));
  std::unordered_set<uint32_t> seen;
  std::vector<uint8_t> buf;
  uint32_t s = first_difat;
  while (fat.size() < wanted) {
    if (!sectors.Valid(s) || !seen.insert(s).second) return Damaged("bad DIFAT chain");
    TAVRO_RETURN_IF_ERROR(sectors.Read(s, buf));
    for (uint32_t i = 0; i + 1 < sectors.per() && fat.size() < wanted; ++i) fat.push_back(U32(buf.data() + 4 * i));
    s = U32(buf.data() + 4 * (sectors.per() - 1));
  }

  // The directory: a chain of sectors of 128-byte entries.
  CfbReader r;
  seen.clear();
  s = first_dir;
  while (s != kEndOfChain) {
    if (!sectors.Valid(s) || !seen.insert(s).second) return Damaged("bad directory chain");
    if (r.entries_.size() + sectors.size() / kEntrySize > kMaxEntries) return Damaged("directory too large");
    TAVRO_RETURN_IF_ERROR(sectors.Read(s, buf));
    for (size_t off = 0; off + kEntrySize <= buf.size(); off += kEntrySize) {
      const uint8_t* e = buf.data() + off;
      CfbEntry entry;
      entry.name = DecodeName(e, U16(e + 64));
      entry.type = e[66];
      entry.left = U32(e + 68);
      entry.right = U32(e + 72);
      entry.child = U32(e + 76);
      std::memcpy(entry.clsid.data(), e + 80, 16);
      r.entries_.push_back(std::move(entry));
    }
    auto next = sectors.Next(s);
    if (!next.ok()) return next.error();
    s = *next;
  }
  if (r.entries_.empty() || r.entries_[0].type != CfbEntry::kRoot) return Damaged("no root storage");
  return r;
}

base::Error CfbReader::Walk(const std::function<bool(const CfbEntry&)>& visit) const {
  struct Item {
    bool emit;
    uint32_t id;
  };
  std::vector<bool> seen(entries_.size());
  seen[0] = true;
  std::vector<Item> stack{{false, entries_[0].child}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.emit) {
      const CfbEntry& e = entries_[it.id];
      if (!visit(e)) return {};
      if (e.type == CfbEntry::kStorage) stack.push_back({false, e.child});
      continue;
    }
    if (it.id == kNoStream) continue;
    if (it.id >= entries_.size()) return Damaged("directory link out of range");
    if (seen[it.id]) return Damaged("directory cycle");
    seen[it.id] = true;
    const CfbEntry& e = entries_[it.id];
    if (e.type != CfbEntry::kStorage && e.type != CfbEntry::kStream) return Damaged("link to unused entry");
    // In-order: left subtree, the node (and its contents), right subtree.
    stack.push_back({false, e.right});
    stack.push_back({true, it.id});
    stack.push_back({false, e.left});
  }
  return {};
}

namespace {

OleType CheckOleTypeOf(ReaderAt& source, const OleType& ole) {
  auto reader = CfbReader::Open(source);
  if (!reader.ok()) return ole;
  std::optional<OleType> found;
  auto err = reader->Walk([&](const CfbEntry& e) {
    const std::string& n = e.name;
    if (n == "Workbook") {
      found = OleType{"application/vnd.ms-excel", "xls"};
    } else if (n == "WordDocument") {
      found = OleType{"application/msword", "doc"};
    } else if (n == "PowerPoint Document") {
      found = OleType{"application/vnd.ms-powerpoint", "ppt"};
    } else if (n == "__substg1.0_001A001E" || n == "__substg1.0_001A001F") {
      found = OleType{"application/vnd.ms-outlook-message", "msg"};
    } else {
      std::string clsid = e.ClsidText();
      if (clsid == "{000C1082-0000-0000-C000-000000000046}" || clsid == "{000C1084-0000-0000-C000-000000000046}" ||
          clsid == "{000C1086-0000-0000-C000-000000000046}") {
        found = OleType{"application/vnd.ms-installer", "msi"};
      }
    }
    return !found.has_value();
  });
  if (err || !found) return ole;
  return *found;
}

}  // namespace

OleType CheckOleType(ReaderAt& source) {
  static const OleType kOle{"application/vnd.ms-ole", "ole"};
  // The caps keep every allocation small; should one still fail, the file
  // is one that cannot be read, never the end of the process that asked.
  try {
    return CheckOleTypeOf(source, kOle);
  } catch (const std::exception&) {
    return kOle;
  }
}

}  // namespace tavro::platform
