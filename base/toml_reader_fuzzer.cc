// Any bytes as a TOML file: a table or an error, never an abort or undefined
// behaviour in the TOML library. The accepted values written back out as TOML
// are accepted again (so no swapped-in code point is left in their texts), in
// the form the agent writes: under its own bare key names, and without literal
// strings, which the library's writer may choose for a text that itself holds
// three single quotes and so could not be read back. Keys are renamed because
// the agent never writes a key it did not choose, and the library's writer
// leaves some keys (a run of tabs, say) unquoted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/toml_reader.h"

namespace {

void RenameKeys(toml::node& node);

void RenameKeys(toml::table& t) {
  toml::table renamed;
  size_t i = 0;
  for (auto&& [key, value] : t) {
    RenameKeys(value);
    renamed.insert("k" + std::to_string(i++), std::move(value));
  }
  t = std::move(renamed);
}

void RenameKeys(toml::node& node) {
  if (toml::table* t = node.as_table()) {
    RenameKeys(*t);
  } else if (toml::array* a = node.as_array()) {
    for (toml::node& element : *a) RenameKeys(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::base::Result<toml::table> r =
      tavro::base::ParseToml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  RenameKeys(*r);
  std::ostringstream out;
  out << toml::toml_formatter(*r, toml::toml_formatter::default_flags &
                                      ~toml::format_flags::allow_literal_strings);
  if (!tavro::base::ParseToml(out.str()).ok()) abort();
  return 0;
}
