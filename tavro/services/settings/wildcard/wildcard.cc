#include "tavro/services/settings/wildcard/wildcard.h"

#include <cstdint>
#include <vector>

#include "base/unicode.h"

namespace tavro::services::wildcard {
namespace {

// Invalid bytes become values past the Unicode range, one per byte, so that
// two different invalid bytes never compare equal.
constexpr char32_t kInvalidBase = 0x110000;

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = base::DecodeUtf8(s, i, &r);
    if (n == 0) {
      out.push_back(kInvalidBase + static_cast<uint8_t>(s[i]));
      ++i;
    } else {
      out.push_back(r);
      i += n;
    }
  }
  return out;
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;

  const std::vector<char32_t> pat = Runes(pattern);
  const std::vector<char32_t> nm = Runes(name);
  const size_t plen = pat.size();

  // The set of pattern positions reachable after the name's first k code
  // points (a simulation of the pattern's automaton, so that no pattern
  // makes the match take more than plen * name length steps). Position
  // plen is "pattern used up".
  std::vector<uint8_t> cur(plen + 1, 0);
  std::vector<uint8_t> next(plen + 1, 0);

  // Adds position p and what a "*" lets through without consuming; true
  // when a trailing "*" is reached, which matches whatever is left.
  auto add = [&](std::vector<uint8_t>& set, size_t p) {
    while (true) {
      if (set[p]) return false;
      set[p] = 1;
      if (p == plen || pat[p] != U'*') return false;
      if (p + 1 == plen) return true;
      ++p;  // the empty run
    }
  };

  if (add(cur, 0)) return true;
  for (size_t k = 0;; ++k) {
    if (cur[plen] && (k == nm.size() || nm[k] == U'/')) return true;
    if (k == nm.size()) return false;
    const char32_t r = nm[k];
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t p = 0; p < plen; ++p) {
      if (!cur[p]) continue;
      const char32_t c = pat[p];
      bool step = false;
      if (c == U'*') {
        // A run inside one path element: "/" ends it, and what follows the
        // "*" must then match the "/" itself.
        if (r != U'/') {
          if (add(next, p)) return true;
          any = true;
        }
        continue;
      }
      if (c == U'?') {
        step = r != U'/';
      } else {
        step = c == r;
      }
      if (step) {
        if (add(next, p + 1)) return true;
        any = true;
      }
    }
    if (!any) return false;
    cur.swap(next);
  }
}

}  // namespace tavro::services::wildcard
