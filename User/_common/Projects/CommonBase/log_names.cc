/*
 * Builds log file names that carry their numbers in the text, and parses them back. Composing
 * prints the numbers into a fixed buffer behind the version tag. Parsing finds that tag in the
 * last path component, then moves one position through the name, and each successful read leaves
 * it on the character after the number. The out structure is written only after every check has
 * passed, so a name answered with EINVAL leaves it untouched. A few numeric range checks and the
 * clock used as default time stand beside them.
 */
#include "User/_common/Projects/CommonBase/log_names.h"

#include <sys/time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx::common {
namespace {

constexpr const char* kVersionTag = "_ver1";
constexpr const char* kPlist = ".plist";
constexpr size_t kNameMax = 254;

size_t LastComponentStart(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Reads "_<digits>" at *pos; false when the text is not there.
bool ReadNumber(const std::string& s, size_t* pos, uint64_t* out) {
  if (*pos >= s.size() || s[*pos] != '_') return false;
  size_t start = *pos + 1, end = start;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. A larger number
  // of the same length, such as 99999999999999999999, gets through here and is caught by the
  // ERANGE test.
  if (end == start || end - start > 20) return false;
  errno = 0;
  *out = strtoull(s.substr(start, end - start).c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *pos = end;
  return true;
}

bool ReadSigned(const std::string& s, size_t* pos, int64_t* out) {
  if (*pos >= s.size() || s[*pos] != '_') return false;
  size_t digits = *pos + 1;
  bool negative = digits < s.size() && s[digits] == '-';
  if (negative) ++digits;
  size_t end = digits;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  // Any 18 digits stay below 2^63, so neither the conversion nor the negation can overflow and no
  // errno check is needed.
  if (end == digits || end - digits > 18) return false;
  int64_t v = strtoll(s.substr(digits, end - digits).c_str(), nullptr, 10);
  *out = negative ? -v : v;
  *pos = end;
  return true;
}

bool Fits32(uint64_t v) { return v <= UINT32_MAX; }

}  // namespace

std::string ComposeLogName(const std::string& prefix, uint32_t a, const std::string& tail, uint64_t n, uint32_t b,
                           std::optional<double> time, uint32_t c, bool with_plist) {
  double t = time ? *time : CurrentGMTTime();
  // "%f" with the "en_US" decimal point, which the name turns into "_";
  // written by hand so that the process locale cannot change it.
  double whole = t < 0 ? 0 : t;
  // The cast drops the fraction, which becomes rounded microseconds: 1.5 gives 1 and 500000. Times
  // before 1970 were set to 0 above, as a negative value cannot be cast to unsigned.
  uint64_t seconds = static_cast<uint64_t>(whole);
  uint64_t micros = static_cast<uint64_t>((whole - static_cast<double>(seconds)) * 1e6 + 0.5);
  // Rounding can reach a full second: 1.9999997 gives 1000000 microseconds, carried to 2 and 0.
  // Without the carry the field would have seven digits and DecomposeLogName would refuse it.
  if (micros >= 1000000) {
    ++seconds;
    micros -= 1000000;
  }
  // The longest text is 88 characters: the tag, two numbers of 20 digits, six for microseconds,
  // three of 10 and the separators.
  char numbers[160];
  snprintf(numbers, sizeof(numbers), "%s_%" PRIu64 "_%" PRIu64 "_%06" PRIu64 "_%u_%u_%u_", kVersionTag, n, seconds,
           micros, a, b, c);
  std::string name = prefix + numbers + tail + (with_plist ? kPlist : "");
  // The cut takes the end first: ".plist", then the tail, then the numbers when the prefix is very
  // long.
  if (name.size() > kNameMax) name.resize(kNameMax);
  return name;
}

int FirstNumberBegginningAfter_(const std::string& name, size_t* offset) {
  for (size_t i = LastComponentStart(name); i + 1 < name.size(); ++i) {
    if (name[i] == '_' && name[i + 1] >= '1' && name[i + 1] <= '8') {
      *offset = i + 1;
      return 0;
    }
  }
  return EINVAL;
}

int DecomposeLogName(const std::string& name, LogNameParts* out) {
  size_t start = LastComponentStart(name);
  size_t tag = name.find(kVersionTag, start);
  size_t pos;
  if (tag != std::string::npos) {
    pos = tag + strlen(kVersionTag);
  } else {
    size_t digit;
    if (FirstNumberBegginningAfter_(name, &digit) != 0) return EINVAL;
    // ReadNumber expects to stand on the "_", which is one before the digit.
    pos = digit - 1;
  }
  uint64_t n, seconds, micros, a, b, c;
  if (!ReadNumber(name, &pos, &n) || !ReadNumber(name, &pos, &seconds) || !ReadNumber(name, &pos, &micros) ||
      !ReadNumber(name, &pos, &a) || !ReadNumber(name, &pos, &b) || !ReadNumber(name, &pos, &c))
    return EINVAL;
  if (micros >= 1000000 || !Fits32(a) || !Fits32(b) || !Fits32(c)) return EINVAL;
  // The separator is required, but the tail after it may be empty.
  if (pos >= name.size() || name[pos] != '_') return EINVAL;
  std::string tail = name.substr(pos + 1);
  size_t plist = strlen(kPlist);
  if (tail.size() >= plist && tail.compare(tail.size() - plist, plist, kPlist) == 0) tail.resize(tail.size() - plist);
  out->n = n;
  out->time = static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
  out->a = static_cast<uint32_t>(a);
  out->b = static_cast<uint32_t>(b);
  out->c = static_cast<uint32_t>(c);
  out->tail = tail;
  return 0;
}

std::string ComposeUpdateLogName(const std::string& prefix, int64_t n, int32_t a, int32_t b) {
  char numbers[96];
  snprintf(numbers, sizeof(numbers), "%s_%" PRId64 "_%d_%d%s", kVersionTag, n, a, b, kPlist);
  return prefix + numbers;
}

int DecomposeUpdateLogName(const std::string& name, UpdateLogNameParts* out) {
  size_t tag = name.find(kVersionTag, LastComponentStart(name));
  if (tag == std::string::npos) return EINVAL;
  size_t pos = tag + strlen(kVersionTag);
  int64_t n, a, b;
  if (!ReadSigned(name, &pos, &n) || !ReadSigned(name, &pos, &a) || !ReadSigned(name, &pos, &b)) return EINVAL;
  // The reader accepts 18 digits, so a value such as 3000000000 must be refused before the
  // narrowing casts.
  if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) return EINVAL;
  // Compares the whole rest of the name, so text after ".plist" fails as well.
  if (name.compare(pos, std::string::npos, kPlist) != 0) return EINVAL;
  out->n = n;
  out->a = static_cast<int32_t>(a);
  out->b = static_cast<int32_t>(b);
  return 0;
}

double CurrentGMTTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool ShowAsHexa(int64_t value) {
  // Negating as unsigned keeps INT64_MIN defined; its magnitude becomes 2^63.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return magnitude >= (uint64_t{1} << 59);
}

bool IPCCommand(uint32_t code) { return code >= 1 && code <= 1536; }
bool IPCDebugCommand(uint32_t code) { return code >= 1 && code <= 512; }
// The first range lies inside the debug commands, the second outside them.
bool IPCDriverCommand(uint32_t code) { return (code >= 257 && code <= 512) || (code >= 1025 && code <= 1536); }
uint32_t GetActiveUser() { return 0; }

}  // namespace qx::common
