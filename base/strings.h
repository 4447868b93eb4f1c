// Small text helpers shared by every package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::base {

// ASCII case mapping; other bytes are left as they are.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Whole-text decimal integer parse; nullopt on any stray character or overflow.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);
// JSON-style quoting for log and error texts.
std::string Quote(std::string_view s);
// True when `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Appends the UTF-8 form of `r`; surrogates and values past U+10FFFF are
// written as U+FFFD, so the output is always valid.
void AppendUtf8(std::string* out, char32_t r);
// Lower-case hexadecimal text of `bytes`, two digits per byte.
std::string HexEncode(std::string_view bytes);
// The bytes of a hexadecimal text (either case); nullopt for an odd length
// or any other character.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace tavro::base
