// Names of the product's log and report files, which carry their own
// numbers (a count, a time stamp and three small numbers) so that a reader
// of a folder can order and select them without opening them; and the
// small numeric helpers that go with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qx::common {

// prefix "_ver1" "_<n>" "_<seconds>_<microseconds>" "_<a>" "_<b>" "_<c>" "_" tail
// [".plist"], at most 254 characters (longer names are cut). The time is
// now when none is given; numbers are written in the "en_US" form.
std::string ComposeLogName(const std::string& prefix, uint32_t a, const std::string& tail, uint64_t n, uint32_t b,
                           std::optional<double> time, uint32_t c, bool with_plist);

struct LogNameParts {
  uint64_t n = 0;
  double time = 0;
  uint32_t a = 0, b = 0, c = 0;
  std::string tail;  // without ".plist"
};
// Parses a name made by ComposeLogName (a folder in front is allowed): the
// numbers after "_ver1", or, in a name without it, after the first "_"
// followed by a digit 1 to 8 in the last path component. 0 or EINVAL.
int DecomposeLogName(const std::string& name, LogNameParts* out);
// The offset in `name` of the first digit 1 to 8 that follows a "_" in the
// last path component; EINVAL when there is none.
int FirstNumberBegginningAfter_(const std::string& name, size_t* offset);

// prefix "_ver1" "_<n>" "_<a>" "_<b>" ".plist"
std::string ComposeUpdateLogName(const std::string& prefix, int64_t n, int32_t a, int32_t b);
struct UpdateLogNameParts {
  int64_t n = 0;
  int32_t a = 0, b = 0;
};
// 0 or EINVAL.
int DecomposeUpdateLogName(const std::string& name, UpdateLogNameParts* out);

// Seconds since 1970 with microseconds.
double CurrentGMTTime();
// Whether a value is shown in hexadecimal: its magnitude is at least 2^59.
bool ShowAsHexa(int64_t value);
// Ranges of the local command codes: every command 1-1536, debug commands
// 1-512, driver commands 257-512 and 1025-1536.
bool IPCCommand(uint32_t code);
bool IPCDebugCommand(uint32_t code);
bool IPCDriverCommand(uint32_t code);
// The console user is not tracked: always 0.
uint32_t GetActiveUser();

}  // namespace qx::common
