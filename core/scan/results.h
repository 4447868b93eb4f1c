// The engine's result vocabulary: one reported object, the names and ranks
// derived from its numbers, per-file option bits and the texts of engine
// result codes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace tavro::scan {

// The engine's object status, a signed 32-bit value widened with its sign.
struct StatusType {
  int64_t value = 0;
  // "failed", "clean", ... ; "unknown" for values without a name.
  std::string String() const;
  friend bool operator==(StatusType a, StatusType b) { return a.value == b.value; }
};

inline constexpr int64_t kStatusFailed = 0;
inline constexpr int64_t kStatusClean = 1;
inline constexpr int64_t kStatusDisinfected = 2;
inline constexpr int64_t kStatusInfected = 3;

// The engine's threat type.
struct ThreatType {
  int64_t value = 0;
  std::string String() const;  // "Unknown" for values without a name
  int32_t Severity() const;
  int32_t Category() const;
  friend bool operator==(ThreatType a, ThreatType b) { return a.value == b.value; }
};

// A file as the descriptor the engine read it through showed it: device,
// inode and the time of its last status change in nanoseconds (kNoCtime
// when not known, as in records made before it was kept). A name that still
// shows all three refers to the very file that was read, unchanged in
// status since.
inline constexpr int64_t kNoCtime = -1;
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_ns = kNoCtime;
  bool operator==(const FileStamp&) const = default;
  static FileStamp Of(const struct stat& st);
  // Same device and inode, and the same change time when this one has one.
  bool Matches(const struct stat& st) const;
};

// The key, in the meta of a scan event or detection, of the file the engine
// read: "<device>:<inode>:<ctime ns>" in decimal ("<device>:<inode>" in
// older records).
inline constexpr const char* kFileStampKey = "file_id";
std::string FormatFileStamp(const FileStamp& s);
// nullopt for anything but two or three decimal numbers joined by ':'.
std::optional<FileStamp> ParseFileStamp(std::string_view text);

// One object reported by the engine.
struct ObjectStatus {
  std::string path;
  std::string parent;
  std::string inner;
  StatusType status;
  int type = 0;
  ThreatType threat;
  std::string threat_name;
  int64_t pid = 0;
  bool disinfectable = false;
  // The file the scan read, when the engine read it through a descriptor
  // of ours (every report of that scan, inner objects included).
  std::optional<FileStamp> file;

  void Clear() { *this = ObjectStatus{}; }
};

// Per-file option bits.
using Options = uint8_t;
inline constexpr Options kScanClean = 0x02;     // report clean objects too
inline constexpr Options kScanArchives = 0x04;  // keep engine option 26 on
inline constexpr Options kScanEmails = 0x08;    // keep engine option 27 on

// 1 when `opts` and `flag` share a bit, else 0.
int GetOptionFlag(Options opts, Options flag);

// Answers one reported object with the engine action. The status record is
// valid only during the call. `path` is the path (or decimal process id)
// handed to the scan, not the reported object's path.
using ActionCallback = std::function<int(const std::string& path, const ObjectStatus& status)>;

// A regular file that the caller already opened for reading (offset 0),
// handed to a file scan so that the engine reads that very file instead of
// opening the path again; `stamp` is what fstat showed of the descriptor.
// The descriptor stays the caller's, open until the file's OnFileComplete:
// there it can still ask the file it read whether anything changed it.
struct OpenedFile {
  int fd = -1;
  FileStamp stamp;
  // Set to true, when not null, once the engine has read `fd` (an engine
  // that reads names only is given the path instead).
  bool* read = nullptr;
  bool valid() const { return fd >= 0; }
};

// The action when no caller is attached: leave the object.
inline constexpr int kActionNone = 1;

// Text of an engine result code ("file open"), or the code in decimal as a
// signed 32-bit number for codes without one.
std::string ShimErrorString(int32_t code);

}  // namespace tavro::scan
