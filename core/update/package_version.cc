#include "core/update/package_version.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "base/file.h"
#include "base/strings.h"

namespace tavro::update {

const base::Error& ErrMalformedSource() {
  static const base::Error e = base::Error::New("malformed source");
  return e;
}

const base::Error& ErrWrongSource() {
  static const base::Error e = base::Error::New("invalid source");
  return e;
}

std::string PackageVersion::ShortVersion() const {
  return base::Sprintf("%llu.%llu.%llu", static_cast<unsigned long long>(version[0]),
                       static_cast<unsigned long long>(version[1]),
                       static_cast<unsigned long long>(version[2]));
}

std::string PackageVersion::LongVersion() const {
  return base::Sprintf("%llu.%llu.%llu.%llu", static_cast<unsigned long long>(version[0]),
                       static_cast<unsigned long long>(version[1]),
                       static_cast<unsigned long long>(version[2]),
                       static_cast<unsigned long long>(version[3]));
}

std::string PackageVersion::BuildNumber() const {
  return base::Sprintf("%llu", static_cast<unsigned long long>(version[3]));
}

int PackageVersion::Compare(const PackageVersion& other) const {
  for (size_t i = 0; i < version.size(); ++i) {
    if (version[i] < other.version[i]) return -1;
    if (version[i] > other.version[i]) return 1;
  }
  return 0;
}

int Compare(const PackageVersion* a, const PackageVersion* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  return a->Compare(*b);
}

namespace {

// A signed decimal integer kept as its unsigned 64-bit pattern.
base::Result<uint64_t> ParseWrapped(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax) return base::Errorf("parsing %s: invalid syntax", base::Quote(text).c_str());
  std::optional<int64_t> v = base::ParseInt(text);
  if (!v) return base::Errorf("parsing %s: value out of range", base::Quote(text).c_str());
  return static_cast<uint64_t>(*v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// The text of a quoted literal: double quotes with backslash escapes, or
// back quotes taken as they stand. nullopt when `s` is not such a literal.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  char q = s.front();
  if (s.back() != q) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (q != '"') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    char e = body[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = HexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::AppendUtf8(&out, v);
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 > body.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out.push_back(static_cast<char>(v));
      }
    }
  }
  return out;
}

std::string UnquoteOrKeep(std::string_view s) {
  std::optional<std::string> u = Unquote(s);
  return u ? *u : std::string(s);
}

enum class Key { kNone, kVersion, kBuild, kCommit, kPackage };

// Matches "<letters>_<SUFFIX>=" at the start of the line. A key that comes
// after other text (for example a second underscore in the prefix) does not
// count: such lines are ignored rather than cut at a guessed position.
Key MatchKey(std::string_view line, std::string_view* value) {
  size_t n = 0;
  while (n < line.size() && ((line[n] >= 'a' && line[n] <= 'z') || (line[n] >= 'A' && line[n] <= 'Z'))) ++n;
  std::string_view rest = line.substr(n);
  static constexpr struct {
    std::string_view suffix;
    Key key;
  } kKeys[] = {{"_VERSION=", Key::kVersion},
               {"_BUILD=", Key::kBuild},
               {"_COMMIT=", Key::kCommit},
               {"_PACKAGE=", Key::kPackage}};
  for (const auto& k : kKeys) {
    if (base::HasPrefix(rest, k.suffix)) {
      *value = rest.substr(k.suffix.size());
      return k.key;
    }
  }
  return Key::kNone;
}

}  // namespace

base::Result<std::array<uint64_t, 4>> ParseVersion(std::string_view text) {
  std::array<uint64_t, 4> out{};
  if (text.empty()) return out;
  std::vector<std::string> parts = base::Split(text, '.');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i >= 4) return ErrMalformedSource();
    base::Result<uint64_t> v = ParseWrapped(parts[i]);
    if (!v.ok()) return v.error();
    out[i] = *v;
  }
  return out;
}

base::Result<uint64_t> ParseBuild(std::string_view text) { return ParseWrapped(text); }

base::Result<PackageVersion> BuildPackageVersion(std::string_view version, std::string_view build,
                                                 std::string_view commit) {
  std::string text(version);
  if (!build.empty()) {
    text += '.';
    text += build;
  }
  base::Result<std::array<uint64_t, 4>> numbers = ParseVersion(text);
  if (!numbers.ok()) return numbers.error();
  PackageVersion out;
  out.version = *numbers;
  out.commit = std::string(commit);
  return out;
}

base::Error ParsePackageVersion(std::string_view text, PackageVersion* record) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    std::string_view value;
    switch (MatchKey(line, &value)) {
      case Key::kVersion: {
        base::Result<std::array<uint64_t, 4>> v = ParseVersion(value);
        if (!v.ok()) return v.error();
        record->version = *v;
        break;
      }
      case Key::kBuild: {
        base::Result<uint64_t> b = ParseBuild(value);
        if (!b.ok()) return b.error();
        record->version[3] = *b;
        break;
      }
      case Key::kCommit:
        record->commit = UnquoteOrKeep(value);
        break;
      case Key::kPackage:
        record->package = UnquoteOrKeep(value);
        break;
      case Key::kNone:
        break;
    }
  }
  return {};
}

base::Error LoadPackageVersion(std::istream& in, PackageVersion* record) {
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Error::New("read error");
  return ParsePackageVersion(buf.str(), record);
}

base::Error LoadPackageVersion(const std::string& path, PackageVersion* record) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::FsError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return ErrWrongSource();
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  return ParsePackageVersion(*text, record);
}

}  // namespace tavro::update
