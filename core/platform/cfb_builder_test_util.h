// Builds small Compound File Binary files for tests: a header, one
// allocation-table sector and a chain of directory sectors. Also readers
// that stand for sparse files and count what is read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/reader_at.h"

namespace tavro::platform::testing {

inline constexpr uint32_t kNone = 0xFFFFFFFF;

struct CfbTestEntry {
  std::string name;  // ASCII
  uint8_t type = 2;  // 1 storage, 2 stream, 5 root
  uint32_t left = kNone, right = kNone, child = kNone;
  std::array<uint8_t, 16> clsid{};
};

// {000C1082-0000-0000-C000-000000000046} and friends in their stored form.
inline std::array<uint8_t, 16> Clsid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  std::array<uint8_t, 16> c{};
  for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) c[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) c[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) c[8 + i] = d4[i];
  return c;
}
inline std::array<uint8_t, 16> InstallerClsid(uint32_t d1) {
  return Clsid(d1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
}

class CfbBuilder {
 public:
  explicit CfbBuilder(int major = 3) : major_(major) {
    CfbTestEntry root;
    root.name = "Root Entry";
    root.type = 5;
    entries.push_back(root);
  }

  std::vector<CfbTestEntry> entries;

  // Adds an entry and returns its index.
  uint32_t Add(CfbTestEntry e) {
    entries.push_back(std::move(e));
    return static_cast<uint32_t>(entries.size() - 1);
  }
  // Links `children` (already in the format's order) under `parent` as a
  // right-leaning sibling tree.
  void Children(uint32_t parent, const std::vector<uint32_t>& children) {
    entries[parent].child = children.empty() ? kNone : children[0];
    for (size_t i = 0; i + 1 < children.size(); ++i) entries[children[i]].right = children[i + 1];
  }

  std::string Build() const {
    const size_t ssz = major_ == 4 ? 4096 : 512;
    const size_t per_sector = ssz / 128;
    const size_t dir_sectors = (entries.size() + per_sector - 1) / per_sector;
    const size_t per_fat = ssz / 4;
    size_t nfat = 1;
    while (nfat * per_fat < nfat + dir_sectors) ++nfat;
    std::string out(ssz * (1 + nfat + dir_sectors), '\0');
    auto put16 = [&](size_t off, uint16_t v) {
      out[off] = static_cast<char>(v);
      out[off + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) out[off + i] = static_cast<char>(v >> (8 * i));
    };
    out.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    put16(24, 0x3E);
    put16(26, static_cast<uint16_t>(major_));
    put16(28, 0xFFFE);
    put16(30, major_ == 4 ? 12 : 9);
    put16(32, 6);
    put32(40, major_ == 4 ? static_cast<uint32_t>(dir_sectors) : 0);
    put32(44, static_cast<uint32_t>(nfat));  // allocation table: sectors 0..nfat-1
    put32(48, static_cast<uint32_t>(nfat));  // then the directory
    put32(56, 4096);
    put32(60, 0xFFFFFFFE);
    put32(64, 0);
    put32(68, 0xFFFFFFFE);
    put32(72, 0);
    for (size_t i = 0; i < 109; ++i) put32(76 + 4 * i, i < nfat ? static_cast<uint32_t>(i) : kNone);
    size_t fat = ssz;
    for (size_t i = 0; i < nfat * per_fat; ++i) put32(fat + 4 * i, kNone);
    for (size_t i = 0; i < nfat; ++i) put32(fat + 4 * i, 0xFFFFFFFD);
    for (size_t i = nfat; i < nfat + dir_sectors; ++i) {
      put32(fat + 4 * i, i + 1 == nfat + dir_sectors ? 0xFFFFFFFE : static_cast<uint32_t>(i + 1));
    }
    fat_sectors_ = nfat;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      size_t off = (1 + nfat) * ssz + 128 * i;
      for (size_t k = 0; k < e.name.size() && k < 31; ++k) put16(off + 2 * k, static_cast<uint8_t>(e.name[k]));
      put16(off + 64, static_cast<uint16_t>(2 * (std::min<size_t>(e.name.size(), 31) + 1)));
      out[off + 66] = static_cast<char>(e.type);
      out[off + 67] = 1;
      put32(off + 68, e.left);
      put32(off + 72, e.right);
      put32(off + 76, e.child);
      for (int k = 0; k < 16; ++k) out[off + 80 + k] = static_cast<char>(e.clsid[k]);
      put32(off + 116, 0xFFFFFFFE);
    }
    // Unused slots of the last directory sector.
    for (size_t i = entries.size(); i < dir_sectors * per_sector; ++i) {
      size_t off = (1 + nfat) * ssz + 128 * i;
      put32(off + 68, kNone);
      put32(off + 72, kNone);
      put32(off + 76, kNone);
    }
    return out;
  }

  // Byte offsets for tests that damage a built file.
  size_t SectorSize() const { return major_ == 4 ? 4096 : 512; }
  // Valid after Build.
  size_t EntryOffset(uint32_t i) const { return (1 + fat_sectors_) * SectorSize() + 128 * i; }
  size_t FatOffset() const { return SectorSize(); }

 private:
  int major_;
  mutable size_t fat_sectors_ = 1;
};

inline void Put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// Counts the bytes that pass through to `inner`.
class CountingReaderAt : public ReaderAt {
 public:
  explicit CountingReaderAt(ReaderAt& inner) : inner_(inner) {}
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    auto r = inner_.ReadAt(buf, n, off);
    if (r.ok()) bytes_ += *r;
    return r;
  }
  base::Result<uint64_t> Size() override { return inner_.Size(); }
  uint64_t bytes() const { return bytes_; }

 private:
  ReaderAt& inner_;
  uint64_t bytes_ = 0;
};

// A file whose apparent size differs from what it holds: `content`, then a
// hole that reads as zeros up to `size`, as a sparse file does. A size below
// the content's stands for a file that shrank: reads end at the content.
class SparseReaderAt : public ReaderAt {
 public:
  SparseReaderAt(std::string_view content, uint64_t size) : content_(content), size_(size) {}
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    const uint64_t end = std::max<uint64_t>(size_, content_.size());
    if (off >= end) return size_t{0};
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, end - off));
    const size_t held = off < content_.size() ? static_cast<size_t>(std::min<uint64_t>(k, content_.size() - off)) : 0;
    if (held > 0) std::memcpy(buf, content_.data() + off, held);
    std::memset(static_cast<char*>(buf) + held, 0, k - held);
    return k;
  }
  base::Result<uint64_t> Size() override { return size_; }

 private:
  std::string_view content_;
  uint64_t size_;
};

}  // namespace tavro::platform::testing
