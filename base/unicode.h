// Lower-case mapping of UTF-8 text without locale or ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::base {

// Each valid UTF-8 sequence is replaced by the simple (one to one) Unicode
// lower-case mapping of its code point; ASCII maps as usual and invalid bytes
// are copied unchanged, so the result is never longer in code points and a
// path that was not valid UTF-8 keeps its bytes.
std::string Utf8Lower(std::string_view s);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t LowerRune(char32_t r);

// Decodes the sequence at s[i] into `r` and returns its length; 0 when it
// is not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are invalid). `i` must be inside `s`.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* r);

}  // namespace tavro::base
