/*
 * Turns an entry record into its text form and back. EncodeMeta writes the header and then the key
 * lines in a fixed order; DecodeMeta splits the text into lines, walks the same order and hands
 * each value to the check for its type, giving up at the first failure. The key list, the switch
 * in DecodeMeta and the writes in EncodeMeta depend on one another and have to change together.
 */
#include "engine/qxquar/meta.h"

#include <array>
#include <limits>

#include "base/error.h"
#include "base/strings.h"

namespace tavro::qxquar {
namespace {

constexpr std::string_view kHeader = "qxquar-meta 1";
constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits give -1, which is what holds ids, hashes, escapes and extra data to lower
// case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True for an empty string as well, so callers check the length themselves.
bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up compare above 0x21 and pass through unescaped. A newline,
  // 0x0a, becomes %0a.
  for (unsigned char c : s) {
    if (c < 0x21 || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x21 || c == 0x7f) return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    // Both digits must be present: in "bad%2" the percent sign is at index 3, and 3 + 2 reaches
    // the length 5.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For %25 this is 2 << 4 | 5 = 37, the percent sign itself.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// The range is checked before the narrowing cast, so 2147483648 is refused for an int32_t instead
// of wrapping to a negative number.
template <typename T>
bool ParseSigned(std::string_view v, T* out) {
  auto n = base::ParseInt(v);
  if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(*n);
  return true;
}

template <typename T>
bool ParseUnsigned(std::string_view v, T* out) {
  // Signs are refused here, before the number parser sees them, because the encoder writes
  // unsigned values as bare digits.
  if (v.empty() || v[0] == '+' || v[0] == '-') return false;
  auto n = base::ParseUint(v);
  if (!n || *n > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(*n);
  return true;
}

}  // namespace

bool ValidId(std::string_view id) { return id.size() == 32 && LowerHex(id); }

std::string EncodeMeta(const EntryMeta& m) {
  std::string extra = "-";
  if (!m.extra.empty()) {
    extra.clear();
    for (uint8_t b : m.extra) {
      extra += kHex[b >> 4];
      extra += kHex[b & 15];
    }
  }
  std::string out(kHeader);
  out += '\n';
  out += "id " + m.id + "\n";
  out += "path " + Escape(m.path) + "\n";
  out += "threat " + Escape(m.threat) + "\n";
  out += base::Sprintf("status %d\nflags %u\n", m.status, m.flags);
  out += base::Sprintf("time %lld\nmtime %lld\nctime %lld\n", static_cast<long long>(m.time),
                       static_cast<long long>(m.mtime), static_cast<long long>(m.ctime));
  out += base::Sprintf("size %llu\nmode %u\nuid %u\n", static_cast<unsigned long long>(m.size),
                       static_cast<unsigned>(m.mode), m.uid);
  out += "sha256 " + m.sha256 + "\n";
  out += "extra " + extra + "\n";
  return out;
}

std::optional<EntryMeta> DecodeMeta(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "id", "path", "threat", "status", "flags", "time", "mtime",
      "ctime", "size", "mode", "uid", "sha256", "extra"};
  if (text.size() > kMaxMetaSize) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // every line ends in '\n'
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  // Exactly one header and one line per key; a missing, repeated or surplus line already fails on
  // this count.
  if (lines.size() != kKeys.size() + 1 || lines[0] != kHeader) return std::nullopt;
  EntryMeta m;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    std::string_view line = lines[i + 1];
    // The length test comes first because the last test reads the character just after the key,
    // which must be the separating blank.
    if (line.size() < kKeys[i].size() + 1 || line.substr(0, kKeys[i].size()) != kKeys[i] ||
        line[kKeys[i].size()] != ' ') {
      return std::nullopt;
    }
    std::string_view v = line.substr(kKeys[i].size() + 1);
    bool ok = true;
    // The case numbers are positions in kKeys, so reordering that array would send values to the
    // wrong fields.
    switch (i) {
      case 0:
        ok = ValidId(v);
        m.id = v;
        break;
      case 1:
      case 2: {
        auto s = Unescape(v);
        ok = s.has_value();
        if (ok) (i == 1 ? m.path : m.threat) = std::move(*s);
        break;
      }
      case 3: ok = ParseSigned(v, &m.status); break;
      case 4: ok = ParseUnsigned(v, &m.flags); break;
      case 5: ok = ParseSigned(v, &m.time); break;
      case 6: ok = ParseSigned(v, &m.mtime); break;
      case 7: ok = ParseSigned(v, &m.ctime); break;
      case 8: ok = ParseUnsigned(v, &m.size); break;
      case 9: ok = ParseUnsigned(v, &m.mode); break;
      case 10: ok = ParseUnsigned(v, &m.uid); break;
      case 11:
        ok = v.size() == 64 && LowerHex(v);
        m.sha256 = v;
        break;
      case 12:
        if (v == "-") break;
        // "-" is the one spelling of no data; an empty value is refused. Two digits make a byte,
        // so at most 131072 digits are accepted.
        ok = !v.empty() && v.size() % 2 == 0 && v.size() / 2 <= 65536 && LowerHex(v);
        for (size_t j = 0; ok && j < v.size(); j += 2) {
          m.extra.push_back(static_cast<uint8_t>(HexDigit(v[j]) << 4 | HexDigit(v[j + 1])));
        }
        break;
    }
    if (!ok) return std::nullopt;
  }
  // An empty threat name is accepted, an empty path is not.
  if (m.path.empty()) return std::nullopt;
  return m;
}

}  // namespace tavro::qxquar
