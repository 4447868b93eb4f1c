// The pattern matcher of path exclusions.
//
//   Match("/users/*/library", "/users/bob/library/caches/x")  // true
//
// Both texts are read as Unicode code points (a byte that is not valid
// UTF-8 stands for itself). "?" is one code point other than "/"; "*" is a
// run of code points without "/", except as the last pattern code point,
// where it is the whole rest of the name, "/" included. A pattern matches
// every name beneath the path it names: when the pattern is used up, the
// rest of the name must be empty or begin with "/". The empty pattern
// matches only the empty name; "*" alone matches every name.
//
// The cost is bounded by the product of the two lengths whatever the
// pattern: patterns come from callers of the local service, and the filter
// runs once per scanned file.
#pragma once

#include <string_view>
#include <vector>

namespace tavro::services::wildcard {

bool Match(std::string_view pattern, std::string_view name);

// Invalid UTF-8 bytes decode to values past the Unicode range, one per
// byte, so that two different invalid bytes never compare equal.
inline constexpr char32_t kInvalidRuneBase = 0x110000;

// The code points of `s` into `*out` (cleared first), invalid bytes as above.
void Runes(std::string_view s, std::vector<char32_t>* out);

}  // namespace tavro::services::wildcard
