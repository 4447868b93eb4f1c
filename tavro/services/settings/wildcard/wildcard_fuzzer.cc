// Feeds arbitrary pattern and name texts to the matcher: it must answer,
// never crash, and agree with the rules every pattern obeys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro/services/settings/wildcard/pattern_set.h"
#include "tavro/services/settings/wildcard/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The pattern is everything before the first NUL, the name the rest.
  const size_t cut = in.find('\0');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  using tavro::services::wildcard::Match;
  const bool m = Match(pattern, name);
  // A pattern matches itself when it holds no wildcard, and everything
  // beneath whatever it matches.
  if (!pattern.empty() && pattern.find_first_of("*?") == std::string_view::npos && !Match(pattern, pattern)) {
    std::abort();
  }
  if (m && !name.empty() && !Match(pattern, std::string(name) + "/x")) std::abort();
  // The compiled set answers as the single matcher does.
  const tavro::services::wildcard::PatternSet set({std::string(pattern)});
  if (set.Matches(name) != m) std::abort();
  return 0;
}
