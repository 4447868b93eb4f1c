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

namespace tavro::services::wildcard {

bool Match(std::string_view pattern, std::string_view name);

}  // namespace tavro::services::wildcard
