/*
 * Normalizes and takes apart slash-separated paths as plain text. Clean does the main work, with a
 * stack of elements that are views into the caller's string. Join and Dir first build or cut a
 * string and then pass it through Clean, while Base and Ext scan from the end and return their
 * piece uncleaned.
 */
#include "base/path.h"

namespace tavro::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." cancels the name before it but not an earlier kept "..", so "a/../.." pops "a" and
      // then keeps one "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // Nothing lies above the root, so a rooted path drops the element: "/../a" becomes "/a".
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Clean would turn an empty string into ".", so the all-empty case bypasses it.
  return any ? Clean(joined) : std::string();
}

std::pair<std::string, std::string> Split(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(p)};
  return {std::string(p.substr(0, i + 1)), std::string(p.substr(i + 1))};
}

std::string Dir(std::string_view p) { return Clean(Split(p).first); }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string Ext(std::string_view p) {
  // Counting one past the index keeps the unsigned value from wrapping below zero.
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace tavro::base::path
