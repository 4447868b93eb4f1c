/*
 * Reads and writes the line-based text that lists a definitions version with its files. Parsing
 * walks the text once, line by line, and stops at the first broken rule with an error naming that
 * line; nothing of a half-read manifest is returned. The path and version checks are also usable
 * on their own. Encoding checks nothing, so a caller that builds a Manifest itself must apply them
 * first if the result is to parse again.
 */
#include "engine/qxupdatesdk/manifest.h"

#include <set>

#include "base/error.h"
#include "base/strings.h"

namespace tavro::qxupdatesdk {
namespace {

// Compared with the whole first line, so another format number or a trailing space is refused.
constexpr std::string_view kHeader = "qxdefs-manifest 1";

// True for empty text as well; the caller checks the length.
bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Allows one spelling per number: "0" passes, "01", "+1" and "" do not. Nineteen digits can still
// exceed int64_t, so the conversion result needs its own check.
bool Digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !(s.size() > 1 && s[0] == '0');
}

}  // namespace

bool SafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  auto parts = base::Split(path, '/');
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  // Only the first component is reserved: ".staging/x" is refused, "x/.staging" is not.
  if (parts[0] == ".staging") return false;
  if (path == "Plugins/update.txt") return false;
  return true;
}

bool ValidVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::optional<Manifest> ParseManifest(std::string_view text, std::string* error) {
  auto fail = [&](size_t line, const char* what) -> std::optional<Manifest> {
    *error = line == 0 ? std::string(what) : base::Sprintf("line %zu: %s", line, what);
    return std::nullopt;
  };
  if (text.size() > kMaxManifestSize) return fail(0, "manifest too large");
  Manifest m;
  // `files` holds the listed paths and `dirs` each of their parent folders. std::less<> lets both
  // be searched with a string_view without building a string.
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> dirs;
  bool have_version = false;
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    size_t nl = text.find('\n');
    // The last line needs its newline too, so a text cut off within a line is noticed.
    if (nl == std::string_view::npos) return fail(n, "line without end");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (n == 1) {
      if (line != kHeader) return fail(n, "not a definitions manifest");
      continue;
    }
    // Splits at the first space only; later spaces stay in the value, which is how file paths may
    // contain them.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return fail(n, "malformed line");
    std::string_view key = line.substr(0, sp), rest = line.substr(sp + 1);
    if (key == "version") {
      if (have_version) return fail(n, "repeated version");
      if (!ValidVersion(rest)) return fail(n, "invalid version");
      m.version = rest;
      have_version = true;
    } else if (key == "time") {
      if (m.time) return fail(n, "repeated time");
      if (!Digits(rest)) return fail(n, "invalid time");
      auto t = base::ParseInt(rest);
      if (!t) return fail(n, "invalid time");
      m.time = *t;
    } else if (key == "file") {
      // file <size> <sha256> <path>; the path is the rest of the line.
      size_t s1 = rest.find(' ');
      if (s1 == std::string_view::npos) return fail(n, "malformed file line");
      size_t s2 = rest.find(' ', s1 + 1);
      if (s2 == std::string_view::npos) return fail(n, "malformed file line");
      std::string_view size = rest.substr(0, s1), hash = rest.substr(s1 + 1, s2 - s1 - 1);
      std::string_view path = rest.substr(s2 + 1);
      if (!Digits(size)) return fail(n, "invalid size");
      auto sz = base::ParseUint(size);
      if (!sz || *sz > kMaxFileSize) return fail(n, "invalid size");
      if (hash.size() != 64 || !LowerHex(hash)) return fail(n, "invalid sha256");
      if (!SafeRelativePath(path)) return fail(n, "unsafe path");
      if (files.size() >= kMaxFiles) return fail(n, "too many files");
      if (files.count(path) || dirs.count(path)) return fail(n, "path listed twice");
      // No file may also be a folder of another file.
      for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
        // "a/b/c" records "a" and "a/b". A later file "a" is then found in `dirs`, and a file "a"
        // listed earlier is found in `files` here.
        std::string_view dir = path.substr(0, at);
        if (files.count(dir)) return fail(n, "path listed twice");
        dirs.emplace(dir);
      }
      files.emplace(path);
      m.files.push_back({std::string(path), *sz, std::string(hash)});
    } else {
      return fail(n, "unknown key");
    }
  }
  if (n == 0) return fail(0, "empty manifest");
  if (!have_version) return fail(0, "no version");
  return m;
}

// Keeps the order of `files` and leaves out the time line when no time is set.
std::string EncodeManifest(const Manifest& m) {
  std::string out(kHeader);
  out += "\nversion " + m.version + "\n";
  if (m.time) out += base::Sprintf("time %lld\n", static_cast<long long>(*m.time));
  for (const auto& f : m.files) {
    out += base::Sprintf("file %llu ", static_cast<unsigned long long>(f.size));
    out += f.sha256 + " " + f.path + "\n";
  }
  return out;
}

}  // namespace tavro::qxupdatesdk
