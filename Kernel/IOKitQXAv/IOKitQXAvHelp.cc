/*
 * Converts between the records the driver works with and the byte layouts exchanged with its
 * client. Requests are narrowed to the client's record version on the way out, then validated and
 * widened to version 3 by the reader. Verdicts and string commands go the other way, built by the
 * encoders and checked by the parsers. The functions share no state, and the two command parsers
 * write their output only when every check has passed.
 */
#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"

#include <cstring>

namespace com_Quovane_iokit_av_protocol {

using namespace com_Quovane_iokit_av_const;

namespace {

// Keeps the length within 1 to 1024, so that path[len - 1] is a valid index and there is room for
// the NUL. A length of 0 becomes 1, an empty path, and 5000 becomes 1024.
uint32_t CappedPathLength(const VnodeWatcherData_3_& r) {
  uint32_t len = r.path_length;
  if (len == 0) len = 1;
  if (len > kPathMax) len = kPathMax;
  return len;
}

}  // namespace

uint32_t RecordVersionFor(uint32_t protocol_version) {
  if (protocol_version >= 48) return 3;
  if (protocol_version >= 34) return 2;
  return 1;
}

// The whole fixed-size record is copied to out, even for a short path, and the return value says
// how much of it to queue. A 16-byte path gives 112 bytes for versions 2 and 3, and 80 for version
// 1.
uint32_t BuildQueueEntry(const VnodeWatcherData_3_& record, uint32_t protocol_version, uint8_t* out) {
  const uint32_t len = CappedPathLength(record);
  const uint32_t version = RecordVersionFor(protocol_version);
  if (version >= 2) {
    VnodeWatcherData_3_ r;
    std::memset(&r, 0, sizeof(r));
    if (version == 3) {
      // This copies the version field too, so the caller's record must already say 3.
      std::memcpy(&r, &record, offsetof(VnodeWatcherData_3_, path));
    } else {
      // Only the fields a version-2 client knows are carried over.
      std::memcpy(&r, &record, 88);
      r.version = 2;
      r.data_size = record.data_size;
    }
    r.path_length = len;
    std::memcpy(r.path, record.path, len);
    r.path[len - 1] = '\0';
    std::memcpy(out, &r, sizeof(r));
    return len + kV3HeaderSize;
  }
  VnodeWatcherData_1_ r;
  std::memset(&r, 0, sizeof(r));
  // The first 56 bytes are laid out alike in both versions. After them version 3 has proc_name,
  // where version 1 has path_length.
  std::memcpy(&r, &record, 56);
  r.version = 1;
  r.path_length = len;
  std::memcpy(r.path, record.path, len);
  r.path[len - 1] = '\0';
  std::memcpy(out, &r, sizeof(r));
  return len + kV1HeaderSize;
}

ParseStatus ParseScanResult(const void* data, size_t size, ScanResult* out) {
  if (!data) return ParseStatus::kMissing;
  if (size < kScanResult1Size) return ParseStatus::kWrongSize;
  ScanResult r;
  const auto* p = static_cast<const uint8_t*>(data);
  std::memcpy(&r.path_crc32, p, 8);
  std::memcpy(&r.request_id, p + 8, 8);
  std::memcpy(&r.verdict, p + 16, 4);
  // Bits above the low 20 do not count as a verdict, so 0x100000 alone is refused.
  if ((r.verdict & kVerdictMask) == 0) return ParseStatus::kBadValue;
  *out = r;
  return ParseStatus::kOk;
}

ParseStatus ParseStrCommand(const void* data, size_t size, StrCommand* out) {
  if (!data) return ParseStatus::kMissing;
  if (size != sizeof(QXStrCommand_)) return ParseStatus::kWrongSize;
  const auto* p = static_cast<const uint8_t*>(data);
  if (p[offsetof(QXStrCommand_, terminator)] != 0) return ParseStatus::kBadValue;
  StrCommand c;
  std::memcpy(&c.type, p + offsetof(QXStrCommand_, type), 4);
  std::memcpy(&c.pid, p + offsetof(QXStrCommand_, pid), 4);
  std::memcpy(&c.flags, p + offsetof(QXStrCommand_, flags), 4);
  if (c.type > kCmdMax || (c.type != kStrExclude && c.type != kStrNotifyOnly)) return ParseStatus::kBadValue;
  std::memcpy(c.name, p + offsetof(QXStrCommand_, name), sizeof(c.name));
  c.name[sizeof(c.name) - 1] = '\0';
  *out = c;
  return ParseStatus::kOk;
}

ParsedEntry ParseQueueEntry(const void* data, size_t size) {
  // The kind starts as kInvalid, so each bare return below rejects the entry. The record is
  // meaningful only when kind is kRecord.
  ParsedEntry e;
  const auto* p = static_cast<const uint8_t*>(data);
  if (size == 0 || !data) {
    e.kind = size == 0 ? EntryKind::kEmpty : EntryKind::kInvalid;
    return e;
  }
  if (size <= kControlMax) {
    e.kind = EntryKind::kControl;
    e.control = p[0];
    return e;
  }
  // This bound keeps the copy of size bytes below within e.record.
  if (size > kRecordSize) return e;
  uint32_t magic = 0, version = 0;
  std::memcpy(&magic, p, 4);
  std::memcpy(&version, p + 4, 4);
  if (magic != kMagic) return e;
  e.version = version;
  std::memset(&e.record, 0, sizeof(e.record));
  if (version == 3 || version == 2) {
    if (size < kV3HeaderSize + 1) return e;
    std::memcpy(&e.record, p, size);
  } else if (version == 1) {
    VnodeWatcherData_1_ r1;
    std::memset(&r1, 0, sizeof(r1));
    // A version 1 entry may be as long as 1120 bytes here, but its struct holds 1088, so the copy
    // is clamped.
    std::memcpy(&r1, p, size < sizeof(r1) ? size : sizeof(r1));
    std::memcpy(&e.record, &r1, 56);
    e.record.path_length = r1.path_length;
    std::memcpy(e.record.path, r1.path, sizeof(r1.path));
  } else {
    return e;
  }
  uint32_t len = e.record.path_length;
  if (len < 1 || len > kPathMax) return e;
  // The path must lie inside the entry and end exactly at its length.
  uint32_t header = version == 1 ? kV1HeaderSize : kV3HeaderSize;
  // For a 16-byte path this needs 112 bytes in versions 2 and 3, or 80 in version 1. Longer
  // entries pass.
  if (size < header + len) return e;
  if (e.record.path[len - 1] != '\0') return e;
  e.kind = EntryKind::kRecord;
  return e;
}

void EncodeScanResult(const ScanResult& in, uint8_t out[32]) {
  std::memset(out, 0, 32);
  std::memcpy(out, &in.path_crc32, 8);
  std::memcpy(out + 8, &in.request_id, 8);
  std::memcpy(out + 16, &in.verdict, 4);
}

void EncodeStrCommand(int32_t type, int32_t pid, const char* name, uint8_t out[1044]) {
  std::memset(out, 0, sizeof(QXStrCommand_));
  std::memcpy(out, &type, 4);
  std::memcpy(out + 4, &pid, 4);
  if (name) {
    // Stopping at 1023 leaves the last name byte zero from the memset, so the name stays
    // terminated.
    size_t n = strnlen(name, 1023);
    std::memcpy(out + 16, name, n);
  }
}

}  // namespace com_Quovane_iokit_av_protocol
