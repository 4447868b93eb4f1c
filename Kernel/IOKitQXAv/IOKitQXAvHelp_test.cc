/*
 * Checks the protocol code against stored hex files and hand-made edge cases. One sample record is
 * encoded for several protocol versions and compared byte by byte with those files, which pins the
 * layout that clients depend on. The same files, intact or with a few bytes changed, are then fed
 * to the reader to show which entries it accepts. The last test covers the limits of the verdict
 * and string command parsers.
 */
#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kernel/kpi/crc32.h"

namespace {

namespace proto = com_Quovane_iokit_av_protocol;
using namespace com_Quovane_iokit_av_const;

// Reads whitespace-separated hex bytes. A file that cannot be opened gives an empty vector, so a
// comparison with real output fails instead of passing unnoticed.
std::vector<uint8_t> ReadHex(const std::string& name) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/Kernel/IOKitQXAv/testdata/" + name);
  std::vector<uint8_t> out;
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

VnodeWatcherData_3_ SampleRecord() {
  VnodeWatcherData_3_ r;
  std::memset(&r, 0, sizeof(r));
  r.magic = kMagic;
  r.version = 3;
  // This is kFlagModified, kFlagNotLocal and kFlagFileOp combined. With the last one set, action 2
  // below stands for kFileOpClose.
  r.flags = 0x100101;
  r.request_id = 7;
  const char* path = "/data/eicar.com";
  // The checksum covers the 15 characters without the NUL, while path_length counts the NUL and is
  // 16.
  r.path_crc32 = kpi::crc32(0, path, std::strlen(path));
  r.pid = 4242;
  r.action = 2;
  r.vnode_type = 1;
  r.sequence = 9;
  r.uid = 501;
  std::strcpy(r.proc_name, "opener");
  r.data_size = 68;
  r.path_length = static_cast<uint32_t>(std::strlen(path) + 1);
  std::strcpy(r.path, path);
  // Bytes after the NUL carry no meaning and never reach the queue.
  std::memset(r.path + r.path_length, 0x5A, 40);
  return r;
}

struct GoldenCase {
  uint32_t protocol_version;
  const char* file;
};

TEST(Protocol, QueueEntriesMatchGoldenBytes) {
  // The versions sit on both sides of the two thresholds: 47 and 48 for record version 3, 33 and
  // 34 for version 2. 60 and 0 cover the far ends.
  const GoldenCase cases[] = {{48, "record_v3.hex"}, {60, "record_v3.hex"}, {47, "record_v2.hex"},
                              {34, "record_v2.hex"},  {33, "record_v1.hex"}, {0, "record_v1.hex"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol_version);
    uint8_t out[kRecordSize];
    uint32_t n = proto::BuildQueueEntry(SampleRecord(), c.protocol_version, out);
    // An entry runs four bytes past the path: in version 3 the path fills bytes 92 to 107 of 112.
    // Copying more than path_length bytes would therefore bring the sample's 0x5A filler into the
    // compared range.
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), ReadHex(c.file));
  }
}

TEST(Protocol, ClientRecordsMatchGoldenBytes) {
  uint8_t result[32];
  proto::EncodeScanResult({SampleRecord().path_crc32, 7, kVerdictInfected}, result);
  EXPECT_EQ(std::vector<uint8_t>(result, result + 32), ReadHex("scan_result_v3.hex"));
  uint8_t cmd[1044];
  proto::EncodeStrCommand(kStrNotifyOnly, 77, "com.apple.notifyd", cmd);
  EXPECT_EQ(std::vector<uint8_t>(cmd, cmd + 1044), ReadHex("str_command.hex"));
}

TEST(Protocol, LongestPathMakesTheLargestEntry) {
  VnodeWatcherData_3_ r = SampleRecord();
  // 1023 characters and a NUL make 1024, and the 96-byte header brings the entry to exactly 1120.
  std::memset(r.path, 'a', 1023);
  r.path[1023] = '\0';
  r.path_length = 1024;
  uint8_t out[kRecordSize];
  EXPECT_EQ(proto::BuildQueueEntry(r, 48, out), kRecordSize);
  auto parsed = proto::ParseQueueEntry(out, kRecordSize);
  EXPECT_EQ(parsed.kind, proto::EntryKind::kRecord);
  // A path length the kernel never writes is capped, the path kept terminated.
  r.path_length = 5000;
  // Overwriting the old NUL proves that the zero checked below was written by the builder.
  r.path[1023] = 'z';
  EXPECT_EQ(proto::BuildQueueEntry(r, 48, out), kRecordSize);
  EXPECT_EQ(out[92 + 1023], 0);
}

struct EntryCase {
  const char* name;
  std::vector<uint8_t> bytes;
  proto::EntryKind kind;
};

// Loads a fresh copy each time, so a change made for one case cannot leak into another.
std::vector<uint8_t> Golden(const char* file, std::function<void(std::vector<uint8_t>*)> change = nullptr) {
  auto b = ReadHex(file);
  if (change) change(&b);
  return b;
}

TEST(Protocol, ReaderValidatesEveryEntry) {
  // The edits rely on the sample's 16-byte path. In version 3 its length is at offset 88 and its
  // last byte at 92 + 15. Writing 0x01 and 0x04 there makes the length 1025, one past the limit,
  // and 200 would need 296 bytes from a 112-byte entry. Cutting to 96 bytes leaves a header with
  // no room for a path.
  const EntryCase cases[] = {
      {"version 3", Golden("record_v3.hex"), proto::EntryKind::kRecord},
      {"version 2", Golden("record_v2.hex"), proto::EntryKind::kRecord},
      {"version 1", Golden("record_v1.hex"), proto::EntryKind::kRecord},
      {"empty", {}, proto::EntryKind::kEmpty},
      {"control", {255}, proto::EntryKind::kControl},
      {"64-byte control", std::vector<uint8_t>(64, 254), proto::EntryKind::kControl},
      {"bad magic", Golden("record_v3.hex", [](auto* b) { (*b)[0] = 0xC6; }), proto::EntryKind::kInvalid},
      {"bad version", Golden("record_v3.hex", [](auto* b) { (*b)[4] = 4; }), proto::EntryKind::kInvalid},
      {"96-byte version 3", Golden("record_v3.hex", [](auto* b) { b->resize(96); }), proto::EntryKind::kInvalid},
      {"path length 0", Golden("record_v3.hex", [](auto* b) { (*b)[88] = 0; }), proto::EntryKind::kInvalid},
      {"path length past 1024",
       Golden("record_v3.hex", [](auto* b) { (*b)[88] = 0x01; (*b)[89] = 0x04; }), proto::EntryKind::kInvalid},
      {"no NUL at length - 1",
       Golden("record_v3.hex", [](auto* b) { (*b)[92 + 15] = 'x'; }), proto::EntryKind::kInvalid},
      {"NUL earlier only", Golden("record_v3.hex", [](auto* b) { (*b)[92 + 3] = 0; (*b)[92 + 15] = 'x'; }),
       proto::EntryKind::kInvalid},
      {"path past the entry", Golden("record_v3.hex", [](auto* b) { (*b)[88] = 200; }), proto::EntryKind::kInvalid},
      {"entry larger than a record", std::vector<uint8_t>(1121, 0), proto::EntryKind::kInvalid},
      {"65-byte version 1", Golden("record_v1.hex", [](auto* b) {
         // Builds the smallest valid record: length 1 at offset 56 and a lone NUL at offset 60. At
         // 65 bytes it is one byte longer than the largest control message.
         b->resize(65);
         (*b)[56] = 1;
         (*b)[60] = 0;
       }),
       proto::EntryKind::kRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proto::ParseQueueEntry(c.bytes.data(), c.bytes.size()).kind, c.kind);
  }
}

TEST(Protocol, OlderRecordsWidenToVersion3) {
  auto v1 = ReadHex("record_v1.hex");
  auto p = proto::ParseQueueEntry(v1.data(), v1.size());
  // Stops the test here on failure, because the record's fields mean nothing for a rejected entry.
  ASSERT_EQ(p.kind, proto::EntryKind::kRecord);
  EXPECT_EQ(p.version, 1u);
  EXPECT_STREQ(p.record.path, "/data/eicar.com");
  EXPECT_EQ(p.record.path_length, 16u);
  // Version 1 has no room for the process name or data size, so the sample's "opener" and 68 are
  // lost and both fields read as zero.
  EXPECT_STREQ(p.record.proc_name, "");
  EXPECT_EQ(p.record.data_size, 0u);
  EXPECT_EQ(p.record.request_id, 7u);
  EXPECT_EQ(p.record.uid, 501u);
}

TEST(Protocol, VerdictAndStringCommandParsing) {
  uint8_t b[32] = {};
  proto::ScanResult r;
  EXPECT_EQ(proto::ParseScanResult(nullptr, 32, &r), proto::ParseStatus::kMissing);
  EXPECT_EQ(proto::ParseScanResult(b, 19, &r), proto::ParseStatus::kWrongSize);
  EXPECT_EQ(proto::ParseScanResult(b, 20, &r), proto::ParseStatus::kBadValue);
  // Bit 20 is the first bit outside kVerdictMask, so this value is nonzero yet carries no verdict.
  uint32_t v = 0x100000;
  std::memcpy(b + 16, &v, 4);
  EXPECT_EQ(proto::ParseScanResult(b, 20, &r), proto::ParseStatus::kBadValue);
  v = 0x1000;
  std::memcpy(b + 16, &v, 4);
  EXPECT_EQ(proto::ParseScanResult(b, 20, &r), proto::ParseStatus::kOk);
  EXPECT_EQ(r.verdict, 0x1000u);

  uint8_t cmd[1044];
  proto::StrCommand c;
  proto::EncodeStrCommand(3, 9, "x", cmd);
  EXPECT_EQ(proto::ParseStrCommand(cmd, 1044, &c), proto::ParseStatus::kOk);
  EXPECT_EQ(proto::ParseStrCommand(cmd, 1043, &c), proto::ParseStatus::kWrongSize);
  // The fill ends at offset 1039, just before the terminator at 1040. That byte stays zero, so the
  // command is still accepted.
  std::memset(cmd + 16, 'n', 1024);  // a name without a NUL is cut, not read past
  EXPECT_EQ(proto::ParseStrCommand(cmd, 1044, &c), proto::ParseStatus::kOk);
  EXPECT_EQ(std::strlen(c.name), 1023u);
  // The encoder takes any type, which lets the parser see bad ones: 4 lies between the valid 3 and
  // 5, and 101 is just above kCmdMax.
  for (int32_t type : {0, 1, 4, 101, -1}) {
    proto::EncodeStrCommand(type, 9, "x", cmd);
    EXPECT_EQ(proto::ParseStrCommand(cmd, 1044, &c), proto::ParseStatus::kBadValue) << type;
  }
}

}  // namespace
