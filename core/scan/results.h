// The engine's result vocabulary: one reported object, the names and ranks
// derived from its numbers, per-file option bits and the texts of engine
// result codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// The action when no caller is attached: leave the object.
inline constexpr int kActionNone = 1;

// Text of an engine result code ("file open"), or the code in decimal as a
// signed 32-bit number for codes without one.
std::string ShimErrorString(int32_t code);

}  // namespace tavro::scan
