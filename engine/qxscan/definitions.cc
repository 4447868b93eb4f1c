/*
 * Turns the definitions text of a folder into signatures and the matcher that searches for them.
 * Load collects the file names, sorts them, reads each file whole and hands it to
 * ParseDefinitions, which splits lines into tokens and checks name, type, pattern and behaviours
 * in that order. One vector of signatures runs through the whole load, so the limits and the
 * uniqueness of names hold for the folder rather than for a single file. The first error ends the
 * load, and the caller then gets a code and a text but no definitions.
 */
#include "engine/qxscan/definitions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "engine/include/qxscan.h"

namespace tavro::qxscan {
namespace {

constexpr std::string_view kHeader = "qxscan-defs";
constexpr std::string_view kVersion = "1";
constexpr std::string_view kDefsExt = ".qsd";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The tokens are views into `line`, so they last only as long as the text being parsed. A run of
// blanks separates once: "sig  A 0" gives three tokens, and a line of blanks gives none.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Only the listed ASCII characters pass, so a name holds no NUL, blank or quote, and
// DescribeSignatures can print it whole through c_str().
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == '!' || c == '+';
    if (!ok) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "hex:<digits>" or "text:<printable ASCII>"; empty string when invalid.
std::string ParsePattern(std::string_view tok, std::string* reason) {
  std::string out;
  if (base::HasPrefix(tok, "hex:")) {
    std::string_view digits = tok.substr(4);
    if (digits.empty() || digits.size() % 2 != 0) {
      *reason = "bad pattern: want an even number of hex digits";
      return {};
    }
    if (digits.size() / 2 > kMaxPatternBytes) {
      *reason = "pattern too long";
      return {};
    }
    // Two digits make one byte: "41" gives 4 << 4 | 1 = 0x41, the letter A. The even length
    // checked above keeps i + 1 in range.
    for (size_t i = 0; i < digits.size(); i += 2) {
      int hi = HexValue(digits[i]);
      int lo = HexValue(digits[i + 1]);
      if (hi < 0 || lo < 0) {
        *reason = "bad pattern: want an even number of hex digits";
        return {};
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
  }
  if (base::HasPrefix(tok, "text:")) {
    std::string_view text = tok.substr(5);
    if (text.empty()) {
      *reason = "bad pattern: empty text";
      return {};
    }
    if (text.size() > kMaxPatternBytes) {
      *reason = "pattern too long";
      return {};
    }
    for (char c : text) {
      // A byte of 0x80 or more is refused whether char is signed or not: it is either negative or
      // above 0x7e.
      if (c < 0x21 || c > 0x7e) {
        *reason = "bad pattern: text must be printable ascii";
        return {};
      }
    }
    return std::string(text);
  }
  *reason = "bad pattern: want hex: or text:";
  return {};
}

// The digit check keeps out signs, and ten digits are enough for any uint32_t. Since `hi` is
// itself a uint32_t, the final cast loses nothing.
std::optional<uint32_t> ParseBounded(std::string_view s, uint32_t lo, uint32_t hi) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto v = base::ParseUint(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

bool ParseBehaviour(std::string_view tok, Signature* sig, std::string* reason) {
  if (base::HasPrefix(tok, "stall=")) {
    auto ms = ParseBounded(tok.substr(6), 1, kMaxStallMs);
    // A stall_ms of zero means "not given yet". That works because the smallest stall accepted is
    // 1, so a second stall= on the line is refused.
    if (!ms || sig->stall_ms != 0) {
      *reason = "bad behaviour: want one stall=<1..3600000>";
      return false;
    }
    sig->stall_ms = *ms;
    return true;
  }
  if (base::HasPrefix(tok, "slow=")) {
    std::string_view v = tok.substr(5);
    size_t x = v.find('x');
    std::optional<uint32_t> count, ms;
    if (x != std::string_view::npos) {
      count = ParseBounded(v.substr(0, x), 1, kMaxSlowCount);
      ms = ParseBounded(v.substr(x + 1), 0, kMaxSlowMs);
    }
    // The count marks a slow= already seen, since it is at least 1 while slow_ms may be 0. "3x0"
    // splits into 3 and 0; in "1x2x3" the second part is "2x3" and fails the digit check.
    if (!count || !ms || sig->slow_count != 0) {
      *reason = "bad behaviour: want one slow=<1..10000>x<0..60000>";
      return false;
    }
    sig->slow_count = *count;
    sig->slow_ms = *ms;
    return true;
  }
  *reason = "bad behaviour: want stall= or slow=";
  return false;
}

// "op path: reason", built without the toolkit's errno table, which lives as
// long as the process and would outlive this library once it is unloaded.
base::Error FsFailure(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("%.*s %s: %s", static_cast<int>(op.size()), op.data(), path.c_str(),
                      base::ErrnoText(errnum).c_str());
}

base::Error LineError(std::string_view file, size_t line, std::string_view reason) {
  return base::Errorf("%.*s:%zu: %.*s", static_cast<int>(file.size()), file.data(), line,
                      static_cast<int>(reason.size()), reason.data());
}

}  // namespace

// On an error the signatures of earlier lines stay in `out`, so a caller must discard the vector,
// as Load does with its local one.
base::Error ParseDefinitions(std::string_view text, std::string_view file,
                             std::vector<Signature>* out) {
  if (text.size() > kMaxDefsFileBytes) return LineError(file, 0, "file too large");
  std::unordered_set<std::string> names;
  size_t total = 0;
  // Seeds the names and the byte total from earlier files, so duplicates and the total limit are
  // caught across the folder.
  for (const auto& s : *out) {
    names.insert(s.name);
    total += s.pattern.size();
  }
  bool header = false;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Steps past the line feed. For a last line without one, pos becomes text.size() + 1, which
    // also ends the loop.
    pos = end + 1;
    ++line_no;
    if (line.size() > kMaxLineBytes) return LineError(file, line_no, "line too long");
    // IsBlank does not count '\r', so without this the last token of a CRLF line would keep it and
    // "1\r" would not equal the version. The length check above still counts it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto toks = Tokens(line);
    if (toks.empty() || toks[0][0] == '#') continue;
    if (!header) {
      if (toks[0] != kHeader) return LineError(file, line_no, "missing header");
      if (toks.size() != 2 || toks[1] != kVersion)
        return LineError(file, line_no, "unsupported format version");
      header = true;
      continue;
    }
    if (toks[0] != "sig") return LineError(file, line_no, "unknown keyword");
    if (toks.size() < 4)
      return LineError(file, line_no, "bad signature: want name, type and pattern");
    Signature sig;
    if (!ValidName(toks[1])) return LineError(file, line_no, "bad name");
    sig.name = std::string(toks[1]);
    if (names.count(sig.name)) return LineError(file, line_no, "duplicate name");
    auto type = base::ParseInt(toks[2]);
    // The length limit also refuses padded numbers: "0001" has four characters and fails although
    // its value is in range.
    if (toks[2].size() > 3 || !type || *type < -1 || *type > 7)
      return LineError(file, line_no, "bad threat type");
    sig.threat_type = static_cast<int32_t>(*type);
    std::string reason;
    sig.pattern = ParsePattern(toks[3], &reason);
    if (sig.pattern.empty()) return LineError(file, line_no, reason);
    for (size_t i = 4; i < toks.size(); ++i)
      if (!ParseBehaviour(toks[i], &sig, &reason)) return LineError(file, line_no, reason);
    // Checked before the push, so exactly kMaxSignatures entries are allowed and one more is
    // refused.
    if (out->size() >= kMaxSignatures) return LineError(file, line_no, "too many signatures");
    total += sig.pattern.size();
    if (total > kMaxTotalPatternBytes) return LineError(file, line_no, "too many pattern bytes");
    names.insert(sig.name);
    out->push_back(std::move(sig));
  }
  if (!header) return LineError(file, line_no, "missing header");
  return {};
}

std::string DescribeSignatures(const std::vector<Signature>& sigs) {
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (const auto& s : sigs) {
    out += base::Sprintf("%s type=%d len=%zu hex=", s.name.c_str(), s.threat_type,
                         s.pattern.size());
    // The unsigned type keeps both indexes within 0 to 15; a negative char would shift to a
    // negative index. Byte 0xff prints as "ff".
    for (unsigned char c : s.pattern) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    if (s.stall_ms) out += base::Sprintf(" stall=%u", s.stall_ms);
    if (s.slow_count) out += base::Sprintf(" slow=%ux%u", s.slow_count, s.slow_ms);
    out += "\n";
  }
  return out;
}

namespace {

std::vector<std::string> PatternsOf(const std::vector<Signature>& sigs) {
  std::vector<std::string> out;
  out.reserve(sigs.size());
  for (const auto& s : sigs) out.push_back(s.pattern);
  return out;
}

}  // namespace

// The matcher is built from the member sigs_, not from the parameter, which has been moved from by
// then. This relies on sigs_ being declared before matcher_. Pattern i belongs to signature i.
Definitions::Definitions(std::vector<Signature> sigs)
    : sigs_(std::move(sigs)), matcher_(PatternsOf(sigs_)) {}

Definitions::Loaded Definitions::Load(const std::string& folder) {
  Loaded r;
  // Moves `r` out, so each use must return at once. r.defs is still null on these paths, which is
  // how callers recognise a failure.
  auto fail = [&r](int32_t code, base::Error err) {
    r.code = code;
    r.error = std::move(err);
    return std::move(r);
  };
  if (folder.empty()) return fail(QXSCAN_E_PATH, base::Error::New("empty definitions folder"));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return fail(QXSCAN_E_PATH, FsFailure("stat", folder, errno));
  if (!S_ISDIR(st.st_mode))
    return fail(QXSCAN_E_PATH, base::Errorf("%s: not a directory", folder.c_str()));

  const std::string plugins = base::path::Join(folder, "Plugins");
  std::vector<std::string> files;
  {
    DIR* dir = ::opendir(plugins.c_str());
    if (dir == nullptr) return fail(QXSCAN_E_PLUGIN, FsFailure("open", plugins, errno));
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // The size test skips a file called just ".qsd", which has no name before the extension.
      if (name.size() > kDefsExt.size() && base::HasSuffix(name, kDefsExt)) files.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir gives no fixed order. Sorting makes the signature order, and which of two duplicates
  // is reported, the same on each load.
  std::sort(files.begin(), files.end());
  if (files.empty())
    return fail(QXSCAN_E_PLUGIN, base::Errorf("no definitions files in %s", plugins.c_str()));

  std::vector<Signature> sigs;
  for (const auto& name : files) {
    const std::string path = base::path::Join(plugins, name);
    // Non-blocking so a FIFO planted under the name cannot hang the load.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail(QXSCAN_E_FILE_READ, FsFailure("open", path, errno));
    struct stat fst;
    if (::fstat(fd.get(), &fst) != 0) return fail(QXSCAN_E_FILE_READ, FsFailure("stat", path, errno));
    if (!S_ISREG(fst.st_mode))
      return fail(QXSCAN_E_PLUGIN, base::Errorf("%s: not a regular file", path.c_str()));
    if (static_cast<uint64_t>(fst.st_size) > kMaxDefsFileBytes)
      return fail(QXSCAN_E_PLUGIN, base::Errorf("%s: file too large", path.c_str()));
    std::string text;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(QXSCAN_E_FILE_READ, FsFailure("read", path, errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file may grow after fstat, so the limit is applied again to what was really read. At
      // most one buffer is held beyond it.
      if (text.size() > kMaxDefsFileBytes)
        return fail(QXSCAN_E_PLUGIN, base::Errorf("%s: file too large", path.c_str()));
    }
    if (auto err = ParseDefinitions(text, name, &sigs)) return fail(QXSCAN_E_PLUGIN, err);
  }
  // A file with only a header parses without error, so a folder can get this far with nothing to
  // search for.
  if (sigs.empty())
    return fail(QXSCAN_E_PLUGIN, base::Errorf("no signatures in %s", plugins.c_str()));
  r.defs = std::make_shared<const Definitions>(std::move(sigs));
  return r;
}

}  // namespace tavro::qxscan
