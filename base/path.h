// Lexical path helpers (no file-system access), with the semantics of a
// slash-separated path: Clean("a//b/../c/") == "a/c", Clean("") == ".".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::base::path {

std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string Join(std::initializer_list<std::string_view> elems);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);
// The last element, trailing slashes removed ("." for "", "/" for "/").
std::string Base(std::string_view p);
// The extension of the last element including the dot, or "".
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Splits into the folder part (with its trailing slash) and the file part.
std::pair<std::string, std::string> Split(std::string_view p);

}  // namespace tavro::base::path
