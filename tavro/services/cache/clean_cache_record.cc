/*
 * Turns one saved filter into bytes and back. The writer lays down the fixed header and both
 * version texts on construction, takes keys one at a time, and fills in the count and checksum at
 * the end. The decoder checks size, magic, format and checksum before it reads the remaining
 * fields, and returns a view of the keys, not a copy. Numbers are put together byte by byte, so
 * the machine's byte order does not matter.
 */
#include "tavro/services/cache/clean_cache_record.h"

#include <cstring>

#include "highwayhash/c_bindings.h"

namespace tavro::services {
namespace {

constexpr std::string_view kMagic = "TFCC";
constexpr uint32_t kFormat = 1;
constexpr size_t kFixedHeader = 40;
constexpr size_t kKeySize = sizeof(FilterKey);
constexpr size_t kChecksumSize = 8;

// The checksum guards against torn and damaged files, not against an
// attacker, so its key is public.
constexpr uint64_t kChecksumKey[4] = {0x7461767230636163, 0x68652d7265636f72, 0x64732d636865636b, 0x73756d2d6b657931};

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void SetU64(std::string& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

uint64_t GetU64(std::string_view in, size_t at) {
  uint64_t v = 0;
  // The cast keeps a negative char, such as 0xff, from spreading its sign over the higher bytes.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + i]);
  return v;
}
uint32_t GetU32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + i]);
  return v;
}

void PutText(std::string& out, std::string_view text) {
  // Cut here because GetText refuses a longer text, which would make the whole record unreadable.
  text = text.substr(0, kMaxCacheVersionText);
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

base::Error Corrupt(const char* why) { return base::Errorf("corrupt clean-file cache record: %s", why); }

// Reads one length-prefixed text at `at`, moving it past the text.
bool GetText(std::string_view in, size_t& at, std::string& text) {
  // Needs `at` <= in.size(), or the subtraction wraps; each step keeps it so by moving only over
  // bytes known to be there.
  if (in.size() - at < 4) return false;
  const uint32_t n = GetU32(in, at);
  at += 4;
  if (n > kMaxCacheVersionText || in.size() - at < n) return false;
  text.assign(in.substr(at, n));
  at += n;
  return true;
}

}  // namespace

uint64_t CacheRecordChecksum(std::string_view bytes) {
  return HighwayHash64(kChecksumKey, bytes.data(), bytes.size());
}

CacheRecordWriter::CacheRecordWriter(const CacheRecordHeader& header) {
  out_.append(kMagic);
  PutU32(out_, kFormat);
  PutU32(out_, static_cast<uint32_t>(header.kind));
  PutU32(out_, static_cast<uint32_t>(header.role));
  PutU64(out_, header.key_id);
  PutU64(out_, header.capacity);
  // The count is known only after the last Add, so zeros hold its place, at offset 32, until
  // Finish.
  count_at_ = out_.size();
  PutU64(out_, 0);
  PutText(out_, header.versions.definitions);
  PutText(out_, header.versions.engine);
}

void CacheRecordWriter::Add(const FilterKey& key) {
  out_.append(reinterpret_cast<const char*>(key.data()), key.size());
  ++count_;
}

std::string CacheRecordWriter::Finish() {
  // The count goes in first, as the checksum covers it.
  SetU64(out_, count_at_, count_);
  PutU64(out_, CacheRecordChecksum(out_));
  return std::move(out_);
}

FilterKey CacheRecord::Key(uint64_t i) const {
  FilterKey key;
  // Needs i < count; nothing checks it here. The keys may start at any alignment, hence the copy.
  std::memcpy(key.data(), keys.data() + i * kKeySize, kKeySize);
  return key;
}

base::Result<CacheRecord> DecodeCacheRecord(std::string_view in) {
  // The smallest record is 56 bytes: the header, two empty texts of 4 length bytes each, and the
  // checksum.
  if (in.size() < kFixedHeader + 8 + kChecksumSize) return Corrupt("truncated");
  if (in.substr(0, 4) != kMagic) return Corrupt("not a clean-file cache record");
  if (GetU32(in, 4) != kFormat) return Corrupt("unknown format");
  const std::string_view body = in.substr(0, in.size() - kChecksumSize);
  if (GetU64(in, body.size()) != CacheRecordChecksum(body)) return Corrupt("checksum mismatch");

  CacheRecord r;
  r.header.kind = static_cast<int32_t>(GetU32(in, 8));
  const uint32_t role = GetU32(in, 12);
  if (role != static_cast<uint32_t>(CacheFilterRole::kInfo) && role != static_cast<uint32_t>(CacheFilterRole::kContent)) {
    return Corrupt("unknown filter role");
  }
  r.header.role = static_cast<CacheFilterRole>(role);
  r.header.key_id = GetU64(in, 16);
  r.header.capacity = GetU64(in, 24);
  if (r.header.capacity == 0 || r.header.capacity > InverseBloomFilter::kMaxCapacity) return Corrupt("bad capacity");
  r.count = GetU64(in, 32);
  size_t at = kFixedHeader;
  if (!GetText(body, at, r.header.versions.definitions) || !GetText(body, at, r.header.versions.engine)) {
    return Corrupt("bad version text");
  }
  if (r.count > r.header.capacity) return Corrupt("more keys than slots");
  // Dividing avoids count * 32, which could wrap. With 99 bytes left and a count of 3 the quotient
  // fits, but the remainder of 3 gives the stray bytes away.
  if ((body.size() - at) / kKeySize != r.count || (body.size() - at) % kKeySize != 0) {
    return Corrupt("size does not match the key count");
  }
  r.keys = body.substr(at);
  return r;
}

}  // namespace tavro::services
