/*
 * Reads the first JSON value out of stored text and writes JSON documents back through the shared
 * writer. Reading takes two passes: a flat scan finds where the value ends and limits its nesting,
 * then the parser gets just that slice and judges its syntax.
 */
#include "tavro/storage/record.h"

namespace tavro::storage {

// The view need not end in a zero byte, so its length is passed along, as the int that the format
// requires.
base::Error TypeMismatch(const nlohmann::json& j, std::string_view what) {
  return base::Errorf("json: cannot decode %s into %.*s", j.type_name(), static_cast<int>(what.size()),
                      what.data());
}

base::Result<nlohmann::json> ParseFirstJsonValue(std::string_view data) {
  // Find the end of the first value and check its depth without recursion;
  // the parser and the record decoders may recurse.
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  int depth = 0;
  bool in_string = false;
  size_t end = data.size();
  const size_t start = i;
  for (; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) {
          end = i + 1;
          break;
        }
      }
      continue;
    }
    // For "12,5" the scan stops at the comma and the value is 12. Requiring i > start keeps an
    // opening quote or bracket from ending the value at once.
    if (depth == 0 && i > start && std::string_view(" \t\n\r,\"{}[]").find(c) != std::string_view::npos) {
      // End of a top-level number or literal.
      end = i;
      break;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return base::Errorf("json: nesting deeper than %d", kMaxJsonDepth);
    } else if (c == '}' || c == ']') {
      // A lone "]" takes depth to -1 and also stops here, leaving the parser to reject it.
      if (--depth <= 0) {
        end = i + 1;
        break;
      }
    }
  }
  const std::string_view first = data.substr(0, end);
  try {
    return nlohmann::json::parse(first.begin(), first.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("json: %s", e.what());
  }
}

void JsonCodec<nlohmann::json>::Encode(const nlohmann::json& v, base::JsonWriter& w) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        Encode(e, w);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) Encode(e, w);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    // Kept apart from signed numbers so that values above the int64_t maximum survive.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
  }
}

}  // namespace tavro::storage
