/*
 * Parses mime.types text into a map from lower-case type to extensions, and picks one extension
 * for a content type. The constructor does all the parsing and lookups only read the map.
 * ExtensionForType checks the shape of the type before it asks the table, then trims the answer.
 */
#include "core/platform/mime_table.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace tavro::platform {
namespace {

// Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned. Since "/"
// is refused too, "a/b/c" is no valid type.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

TextMimeTable::TextMimeTable(std::string_view text) {
  for (const auto& raw : base::Split(text, '\n')) {
    std::string_view line = raw;
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::string cur;
    for (char c : line) {
      if (c == ' ' || c == '\t' || c == '\r') {
        // The clear() is needed because a moved-from string has no guaranteed content.
        if (!cur.empty()) fields.push_back(std::move(cur)), cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) fields.push_back(std::move(cur));
    // Blank lines, comment lines and types without extensions leave no entry.
    if (fields.size() < 2) continue;
    // A type listed on several lines collects its extensions in file order, kept as written, dots
    // included.
    auto& exts = by_type_[base::AsciiLower(fields[0])];
    for (size_t i = 1; i < fields.size(); ++i) exts.push_back(fields[i]);
  }
}

std::unique_ptr<TextMimeTable> TextMimeTable::FromFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  return std::make_unique<TextMimeTable>(ss.str());
}

std::vector<std::string> TextMimeTable::ExtensionsByType(std::string_view type) const {
  auto it = by_type_.find(base::AsciiLower(type));
  if (it == by_type_.end()) return {};
  return it->second;
}

const MimeTable& MimeTable::System() {
  static const std::unique_ptr<TextMimeTable> table = TextMimeTable::FromFile("/etc/mime.types");
  return *table;
}

std::string ExtensionForType(const MimeTable& table, std::string_view content_type) {
  std::string_view media = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || !IsToken(media.substr(0, slash)) || !IsToken(media.substr(slash + 1))) {
    return "";
  }
  auto exts = table.ExtensionsByType(media);
  if (exts.empty()) return "";
  // This views the first string of exts, so the result is copied out before exts goes away.
  // ".dotted." becomes "dotted".
  std::string_view e = exts.front();
  while (!e.empty() && e.front() == '.') e.remove_prefix(1);
  while (!e.empty() && e.back() == '.') e.remove_suffix(1);
  return std::string(e);
}

}  // namespace tavro::platform
