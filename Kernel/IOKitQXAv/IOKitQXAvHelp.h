// The driver protocol: the records and commands that pass between the
// driver and its one user-space client. Fixed little-endian layouts; plain
// integers only, so that a client library builds the same records from this
// header without anything of the kernel layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace com_Quovane_iokit_av_const {

inline constexpr const char* kBundleIdentifier = "com.Quovane.iokit.av";
inline constexpr const char* kBundleVersion = "3.0.2";
inline constexpr const char* kServiceClass = "com_Quovane_iokit_av";
inline constexpr const char* kUserClientClass = "com_Quovane_iokit_av_UserClient";

inline constexpr const char* NAME_WAITSCAN_DEBUG_MSG = "wait scan";
inline constexpr const char* NAME_WAITUSER_DEBUG_MSG = "waitUser";
inline constexpr const char* NAME_LISTENER_DEBUG_MSG = "stopLogging()";

constexpr uint32_t kUserClientType = 0;
constexpr uint32_t kQueueMemoryType = 0;
constexpr uint32_t kRecordSize = 1120;
constexpr uint32_t kQueueCapacity = 512 * kRecordSize + 4;  // 573444
constexpr uint32_t kMagic = 0xC5;
constexpr uint32_t kPathMax = 1024;
constexpr uint32_t kV3HeaderSize = 96;  // entry length = path length + 96
constexpr uint32_t kV1HeaderSize = 64;  // entry length = path length + 64
constexpr uint32_t kV1RecordSize = 1088;
constexpr uint32_t kControlMax = 64;     // entries of 1..64 bytes are control messages
constexpr uint8_t kControlStop = 255;
constexpr uint8_t kControlRestart = 254;
constexpr int kVerdictWaitSeconds = 11;
constexpr uint32_t kDefaultMaxTimeouts = 5;

// Request flags (record offset 8).
constexpr uint64_t kFlagFileOp = 0x1;
constexpr uint64_t kFlagNoWait = 0x4;
constexpr uint64_t kFlagFirstOfPair = 0x10;
constexpr uint64_t kFlagNoReply = 0x20;
constexpr uint64_t kFlagTotalSizeZero = 0x80;
constexpr uint64_t kFlagNotLocal = 0x100;
constexpr uint64_t kFlagNetworkDiskImage = 0x200;
constexpr uint64_t kFlagModified = 0x100000;
constexpr uint64_t kFlagWrite = 0x200000;
constexpr uint64_t kFlagRenameOrDelete = 0x400000;

// Verdicts (qx_scan_results).
constexpr uint32_t kVerdictMask = 0xFFFFF;
constexpr uint32_t kVerdictClean = 0x20;
constexpr uint32_t kVerdictInfected = 0x40;
constexpr uint32_t kVerdictNone = 0x80;
constexpr uint32_t kVerdictAllowNoCache = 0x200;
constexpr uint32_t kVerdictDenyNoCache = 0x400;
constexpr uint32_t kVerdictTimeout = 0x1000;
constexpr uint32_t kVerdictDenyMask = 0x440;
constexpr uint32_t kVerdictCacheableMask = 0x60;

// Option word (open command, argument 2).
constexpr uint32_t kOptionVersionMask = 0xFFFF;
constexpr uint32_t kOptionNetworkImage = 0x10000;
constexpr uint32_t kOptionFileIdCache = 0x20000;
constexpr uint32_t kOptionExtAttributes = 0x40000;
constexpr uint32_t kOptionExcludeChildren = 0x80000;
constexpr uint32_t kOptionChildrenNotifyOnly = 0x100000;
constexpr uint32_t kLibraryProtocolVersion = 48;

// External-method selectors.
constexpr uint32_t kSelectorFirst = 667;
constexpr uint32_t kSelectorCommand2 = 667;     // 2 scalars
constexpr uint32_t kSelectorScanResultOld = 668;  // 20 bytes
constexpr uint32_t kSelectorStrCommand = 669;   // 1044 bytes
constexpr uint32_t kSelectorCommand3 = 670;     // 3 scalars
constexpr uint32_t kSelectorScanResult = 671;   // 32 bytes
constexpr uint32_t kSelectorVarStrCommand = 672;  // any size
constexpr uint32_t kSelectorCount = 6;

// Scalar commands and option sub-codes.
constexpr int32_t kCmdOpen = 1;
constexpr int32_t kCmdClose = 2;
constexpr int32_t kCmdOption = 6;
constexpr int32_t kCmdMax = 100;
constexpr int32_t kCloseFinal = 255;
constexpr int32_t kOptMaxTimeouts = 1;
constexpr int32_t kOptExcludePid = 2;
constexpr int32_t kOptIncludePid = 3;
constexpr int32_t kOptClearPids = 4;
constexpr int32_t kOptOptionWord = 5;
constexpr int32_t kOptFlushCache = 6;

// String command types.
constexpr int32_t kStrExclude = 3;
constexpr int32_t kStrNotifyOnly = 5;

// File-operation kinds as queued at offset 36.
constexpr uint32_t kFileOpOpen = 1, kFileOpClose = 2, kFileOpRename = 3, kFileOpExchange = 4, kFileOpLink = 5,
                   kFileOpExec = 6, kFileOpDelete = 7;

}  // namespace com_Quovane_iokit_av_const

// Request record, version 3 (version 2 has the same layout).
struct VnodeWatcherData_3_ {
  uint32_t magic;
  uint32_t version;
  uint64_t flags;
  uint64_t request_id;
  uint64_t path_crc32;
  uint32_t pid;
  uint32_t action;
  int64_t vnode_type;
  uint32_t sequence;
  uint32_t uid;
  char proc_name[17];
  uint8_t reserved[7];
  uint64_t data_size;
  uint32_t path_length;
  char path[1024];
};
static_assert(sizeof(VnodeWatcherData_3_) == 1120);
static_assert(offsetof(VnodeWatcherData_3_, flags) == 8);
static_assert(offsetof(VnodeWatcherData_3_, request_id) == 16);
static_assert(offsetof(VnodeWatcherData_3_, path_crc32) == 24);
static_assert(offsetof(VnodeWatcherData_3_, pid) == 32);
static_assert(offsetof(VnodeWatcherData_3_, action) == 36);
static_assert(offsetof(VnodeWatcherData_3_, vnode_type) == 40);
static_assert(offsetof(VnodeWatcherData_3_, sequence) == 48);
static_assert(offsetof(VnodeWatcherData_3_, uid) == 52);
static_assert(offsetof(VnodeWatcherData_3_, proc_name) == 56);
static_assert(offsetof(VnodeWatcherData_3_, reserved) == 73);
static_assert(offsetof(VnodeWatcherData_3_, data_size) == 80);
static_assert(offsetof(VnodeWatcherData_3_, path_length) == 88);
static_assert(offsetof(VnodeWatcherData_3_, path) == 92);

// Request record, version 1.
struct VnodeWatcherData_1_ {
  uint32_t magic;
  uint32_t version;
  uint64_t flags;
  uint64_t request_id;
  uint64_t path_crc32;
  uint32_t pid;
  uint32_t action;
  int64_t vnode_type;
  uint32_t sequence;
  uint32_t uid;
  uint32_t path_length;
  char path[1024];
};
static_assert(sizeof(VnodeWatcherData_1_) == 1088);
static_assert(offsetof(VnodeWatcherData_1_, path_length) == 56);
static_assert(offsetof(VnodeWatcherData_1_, path) == 60);

// Verdict record (selector 671: 32 bytes; selector 668: its first 20).
struct QXScanResult_3_ {
  uint64_t path_crc32;
  uint64_t request_id;
  uint32_t verdict;
  uint32_t zero;
  uint8_t reserved[8];
};
static_assert(sizeof(QXScanResult_3_) == 32);
constexpr uint32_t kScanResult1Size = 20;

// String command (selector 669).
struct QXStrCommand_ {
  int32_t type;
  int32_t pid;
  uint32_t flags;
  uint32_t name_length;
  char name[1024];
  uint32_t terminator;
};
static_assert(sizeof(QXStrCommand_) == 1044);
static_assert(offsetof(QXStrCommand_, terminator) == 1040);

namespace com_Quovane_iokit_av_protocol {

// The queue entry for `record` as a client of `protocol_version` reads it,
// into `out` (at least 1120 bytes). Returns the entry length. The path
// length is capped to 1024 and the path kept NUL-terminated whatever the
// record says.
uint32_t BuildQueueEntry(const VnodeWatcherData_3_& record, uint32_t protocol_version, uint8_t* out);
// The record version queued for a protocol version.
uint32_t RecordVersionFor(uint32_t protocol_version);

// A verdict as the driver reads it from user space (first 20 bytes).
struct ScanResult {
  uint64_t path_crc32;
  uint64_t request_id;
  uint32_t verdict;
};
enum class ParseStatus { kOk, kMissing, kWrongSize, kBadValue };
// A verdict needs at least 20 bytes and one of the low 20 bits.
ParseStatus ParseScanResult(const void* data, size_t size, ScanResult* out);

struct StrCommand {
  int32_t type;
  int32_t pid;
  uint32_t flags;
  char name[1024];  // always NUL-terminated
};
// Exactly 1044 bytes, terminator byte 0, type 3 or 5.
ParseStatus ParseStrCommand(const void* data, size_t size, StrCommand* out);

// What a client finds in one queue entry.
enum class EntryKind { kEmpty, kControl, kRecord, kInvalid };
struct ParsedEntry {
  EntryKind kind = EntryKind::kInvalid;
  uint8_t control = 0;
  uint32_t version = 0;        // of the record as queued
  VnodeWatcherData_3_ record;  // widened to version 3
};
// Validates one dequeued entry in full (magic, version, sizes, path length,
// NUL at path[length - 1]) and widens older versions.
ParsedEntry ParseQueueEntry(const void* data, size_t size);

// Builders for what a client sends.
void EncodeScanResult(const ScanResult& in, uint8_t out[32]);
void EncodeStrCommand(int32_t type, int32_t pid, const char* name, uint8_t out[1044]);

}  // namespace com_Quovane_iokit_av_protocol
