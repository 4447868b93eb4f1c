#include "base/toml_reader.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/unicode.h"

namespace tavro::base {
namespace {

// The library's test for non-ASCII blanks reaches an unreachable point for
// these code points, and it runs that test on characters outside strings,
// after line-ending backslashes and while skipping a bad value. They are
// swapped for private-use code points (0xF0000 + c) before parsing and
// swapped back in every text and key of the result.
bool ReaderUnsafe(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x2FFF) || (c >= 0x3001 && c <= 0x3057) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}
constexpr char32_t kShieldBase = 0xF0000;

bool IsShielded(char32_t r) { return r >= kShieldBase && ReaderUnsafe(r - kShieldBase); }

// The code point at s[i] when it starts a valid multi-byte sequence, with
// its length in `len`; `len` is 0 for ASCII and invalid bytes.
char32_t MultiByteAt(std::string_view s, size_t i, size_t* len) {
  *len = 0;
  if (static_cast<unsigned char>(s[i]) < 0x80) return 0;
  char32_t r = 0;
  *len = DecodeUtf8(s, i, &r);
  return r;
}

// Text for the library. A text that already holds one of the swapped-in
// private-use code points could not be told apart afterwards and is refused.
Result<std::string> Shield(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  unsigned line = 1;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = MultiByteAt(s, i, &len);
    if (len == 0) {
      if (s[i] == '\n') ++line;
      out.push_back(s[i++]);
      continue;
    }
    if (IsShielded(r)) {
      return Errorf("toml: line %u: unsupported private-use character U+%X", line, static_cast<unsigned>(r));
    }
    if (ReaderUnsafe(r)) {
      AppendUtf8(&out, kShieldBase + r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool HasShielded(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = MultiByteAt(s, i, &len);
    if (len != 0 && IsShielded(r)) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

std::string Unshield(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = MultiByteAt(s, i, &len);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (IsShielded(r)) {
      AppendUtf8(&out, r - kShieldBase);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

void UnshieldNode(toml::node& n);

void UnshieldTable(toml::table& t) {
  std::vector<std::string> renamed;
  for (auto&& [k, v] : t) {
    UnshieldNode(v);
    if (HasShielded(k.str())) renamed.emplace_back(k.str());
  }
  // Shielding is one to one, so a restored key never meets another key.
  for (const std::string& name : renamed) {
    auto it = t.find(name);
    toml::key key(Unshield(name), it->first.source());
    t.insert(std::move(key), std::move(it->second));
    t.erase(name);
  }
}

void UnshieldNode(toml::node& n) {
  if (toml::table* t = n.as_table()) {
    UnshieldTable(*t);
  } else if (toml::array* a = n.as_array()) {
    for (toml::node& e : *a) UnshieldNode(e);
  } else if (toml::value<std::string>* s = n.as_string()) {
    if (HasShielded(s->get())) s->get() = Unshield(s->get());
  }
}

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The library asserts (and in optimised builds assumes) that a table
// header's key starts with a key character, so "[?]" would abort the
// process instead of failing to load. Headers are found here first,
// outside strings and comments, and such a header is a syntax error.
Error PrecheckHeaders(std::string_view t) {
  unsigned line = 1;
  bool line_start = true;
  // The library skips a byte-order mark at the very start.
  size_t i = HasPrefix(t, "\xEF\xBB\xBF") ? 3 : 0;
  auto at = [&](size_t k) -> int { return k < t.size() ? static_cast<unsigned char>(t[k]) : -1; };
  auto skip_string = [&](char q) {
    bool multi = at(i + 1) == q && at(i + 2) == q;
    i += multi ? 3 : 1;
    while (i < t.size()) {
      char c = t[i];
      if (c == '\\' && q == '"') {
        if (at(i + 1) == '\n') ++line;
        i += 2;
        continue;
      }
      if (c == '\n') {
        ++line;
        if (!multi) return;
      }
      if (c == q && (!multi || (at(i + 1) == q && at(i + 2) == q))) {
        i += multi ? 3 : 1;
        // A multi-line string may end with up to two more quotes.
        while (multi && at(i) == q) ++i;
        return;
      }
      ++i;
    }
  };
  while (i < t.size()) {
    char c = t[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      line_start = false;
      skip_string(c);
      continue;
    }
    if (c == '[' && line_start) {
      size_t k = i + 1;
      if (at(k) == '[') ++k;
      while (at(k) == ' ' || at(k) == '\t') ++k;
      int n = at(k);
      // A second '[' after blanks is the library's own "[ [" error.
      bool ok = n == -1 || n == '"' || n == '\'' || n == ']' || (n == '[' && at(i + 1) != '[') ||
                IsBareKeyChar(static_cast<unsigned char>(n));
      if (!ok) {
        return Errorf("toml: line %u: expected bare key starting character or string delimiter in table header",
                      line);
      }
    }
    line_start = false;
    ++i;
  }
  return {};
}

}  // namespace

namespace toml_detail {
void ThrowCheckFailed(const char* expr) { throw CheckFailed{expr}; }
}  // namespace toml_detail

Result<toml::table> ParseToml(std::string_view text) {
  TAVRO_RETURN_IF_ERROR(PrecheckHeaders(text));
  Result<std::string> shielded = Shield(text);
  if (!shielded.ok()) return shielded.error();
  toml::table root;
  try {
    root = toml::parse(*shielded);
  } catch (const toml::parse_error& e) {
    return Errorf("toml: line %u (column %u): %s", static_cast<unsigned>(e.source().begin.line),
                  static_cast<unsigned>(e.source().begin.column), Unshield(e.description()).c_str());
  } catch (const toml_detail::CheckFailed&) {
    return Error::New("toml: unsupported input");
  }
  UnshieldTable(root);
  return root;
}

const char* TomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

const toml::node* FindTomlKey(const toml::table& t, std::string_view name, std::string* key) {
  if (const toml::node* n = t.get(name)) {
    *key = std::string(name);
    return n;
  }
  const toml::node* best = nullptr;
  for (const auto& [k, v] : t) {
    if (!EqualFoldAscii(k.str(), name)) continue;
    const auto& pv = v.source().begin;
    const auto& pb = best ? best->source().begin : pv;
    if (!best || (pv.line != pb.line ? pv.line > pb.line : pv.column > pb.column)) {
      best = &v;
      *key = std::string(k.str());
    }
  }
  return best;
}

}  // namespace tavro::base
