// Reading TOML that comes from outside the process (tavro.toml,
// tcloud.toml, a definitions location's .sync file).
//
// The TOML library asserts its own assumptions about the text, aborting in
// debug builds and assuming them in optimised ones, and a few inputs break
// them: a table header whose key starts with an unexpected character, a
// date-time whose time does not start with a digit, some non-ASCII code
// points outside strings (which reach a point the library marks
// unreachable). ParseToml checks and rewrites the text before the library
// sees it, and every check of the library's parser is compiled as a check
// that throws, in every build; so any bytes give a table or an error.
//
// Include the TOML library only through this header: every file must see
// it compiled the same way.
#pragma once

#include <string>
#include <string_view>

namespace tavro::base::toml_detail {
// Thrown by the library's failed internal checks; ParseToml turns it into
// an error.
struct CheckFailed {
  const char* expr;
};
[[noreturn]] void ThrowCheckFailed(const char* expr);
}  // namespace tavro::base::toml_detail

#pragma push_macro("NDEBUG")
#undef NDEBUG
#undef TOML_ASSERT
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::tavro::base::toml_detail::ThrowCheckFailed(#expr))
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "base/error.h"

namespace tavro::base {

// Parses `text`. Texts and keys in the table are exactly as written in the
// file. Errors start with "toml: line N" naming the line of the fault,
// or read "toml: unsupported input" when only the library's own checks
// caught it.
Result<toml::table> ParseToml(std::string_view text);

// The TOML type name used in decode errors ("integer", "string", ...).
const char* TomlTypeName(toml::node_type t);

// The node for field `name` of `t`: the exact key, else the key equal to it
// without regard to ASCII case that comes last in the file. `key` receives
// the key as written.
const toml::node* FindTomlKey(const toml::table& t, std::string_view name, std::string* key);

}  // namespace tavro::base
