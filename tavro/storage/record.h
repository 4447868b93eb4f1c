// How values become stored JSON records and back.
//
// A record type either has the members
//   void ToJson(base::JsonWriter& w) const;
//   base::Error FromJson(const nlohmann::json& j);
// or a JsonCodec<T> specialisation with static Encode/Decode of the same
// shape. FromJson decodes over the current values: members missing from the
// document keep theirs, and a JSON null leaves the target unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace tavro::storage {

template <typename T>
struct JsonCodec;  // specialised below and by record owners

template <typename T>
concept HasJsonMembers = requires(const T& c, T& m, base::JsonWriter& w, const nlohmann::json& j) {
  c.ToJson(w);
  { m.FromJson(j) } -> std::same_as<base::Error>;
};

template <typename T>
concept HasJsonCodec = requires(const T& c, T& m, base::JsonWriter& w, const nlohmann::json& j) {
  JsonCodec<T>::Encode(c, w);
  { JsonCodec<T>::Decode(j, m) } -> std::same_as<base::Error>;
};

template <typename T>
concept JsonRecord = HasJsonMembers<T> || HasJsonCodec<T>;

template <JsonRecord T>
void EncodeJson(const T& v, base::JsonWriter& w) {
  if constexpr (HasJsonMembers<T>) {
    v.ToJson(w);
  } else {
    JsonCodec<T>::Encode(v, w);
  }
}

template <JsonRecord T>
base::Error DecodeJson(const nlohmann::json& j, T& v) {
  if constexpr (HasJsonMembers<T>) {
    return v.FromJson(j);
  } else {
    return JsonCodec<T>::Decode(j, v);
  }
}

// "json: cannot decode <json type> into <what>".
base::Error TypeMismatch(const nlohmann::json& j, std::string_view what);

// Decodes the first JSON value of `data` (anything after it is ignored).
// Nesting deeper than kMaxJsonDepth is refused rather than risking the
// stack on hostile files.
inline constexpr int kMaxJsonDepth = 1000;
base::Result<nlohmann::json> ParseFirstJsonValue(std::string_view data);

template <>
struct JsonCodec<std::string> {
  static void Encode(const std::string& v, base::JsonWriter& w) { w.String(v); }
  static base::Error Decode(const nlohmann::json& j, std::string& v) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeMismatch(j, "string");
    v = j.get<std::string>();
    return {};
  }
};

template <>
struct JsonCodec<bool> {
  static void Encode(bool v, base::JsonWriter& w) { w.Bool(v); }
  static base::Error Decode(const nlohmann::json& j, bool& v) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeMismatch(j, "bool");
    v = j.get<bool>();
    return {};
  }
};

template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct JsonCodec<T> {
  static void Encode(T v, base::JsonWriter& w) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static base::Error Decode(const nlohmann::json& j, T& v) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeMismatch(j, "integer (overflow)");
      v = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      const auto s = j.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return TypeMismatch(j, "integer (overflow)");
      }
      v = static_cast<T>(s);
      return {};
    }
    return TypeMismatch(j, "integer");
  }
};

template <>
struct JsonCodec<double> {
  static void Encode(double v, base::JsonWriter& w) { w.Double(v); }
  static base::Error Decode(const nlohmann::json& j, double& v) {
    if (j.is_null()) return {};
    if (!j.is_number()) return TypeMismatch(j, "number");
    v = j.get<double>();
    return {};
  }
};

// Any JSON document, kept as it is; decoding replaces the whole value.
template <>
struct JsonCodec<nlohmann::json> {
  static void Encode(const nlohmann::json& v, base::JsonWriter& w);
  static base::Error Decode(const nlohmann::json& j, nlohmann::json& v) {
    v = j;
    return {};
  }
};

template <JsonRecord T>
struct JsonCodec<std::vector<T>> {
  static void Encode(const std::vector<T>& v, base::JsonWriter& w) {
    w.BeginArray();
    for (const T& e : v) EncodeJson(e, w);
    w.EndArray();
  }
  static base::Error Decode(const nlohmann::json& j, std::vector<T>& v) {
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeMismatch(j, "array");
    // Elements decode over the existing ones, the length follows the document.
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) TAVRO_RETURN_IF_ERROR(DecodeJson(j[i], v[i]));
    return {};
  }
};

template <JsonRecord T>
struct JsonCodec<std::map<std::string, T>> {
  static void Encode(const std::map<std::string, T>& v, base::JsonWriter& w) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeJson(e, w);
    }
    w.EndObject();
  }
  static base::Error Decode(const nlohmann::json& j, std::map<std::string, T>& v) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeMismatch(j, "object");
    for (const auto& [k, e] : j.items()) TAVRO_RETURN_IF_ERROR(DecodeJson(e, v[k]));
    return {};
  }
};

}  // namespace tavro::storage
