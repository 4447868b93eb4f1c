/*
 * Converts package records to and from one-line JSON. ParsePackage has the JSON library check the
 * whole text, then folds each key and passes its value to the helper for that field's type. The
 * helpers leave the field alone on null, store a value only once it has passed its checks, and
 * otherwise return an error that ends the parse. PackageJson builds its text by hand, so a new
 * field has to be added on both sides for a record to read back equal.
 */
#include "core/update/package.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/strings.h"

namespace tavro::update {
namespace {

using Json = nlohmann::ordered_json;

// Key matching folds ASCII letters and the two non-ASCII letters that fold
// to ASCII ones (U+017F long s, U+212A Kelvin sign), as the tool's own
// decoder does.
std::string FoldKey(std::string_view key) {
  // The key "\xC5\xBFource" comes out as "source". Other non-ASCII bytes are copied as they are.
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // compare() clamps its length at the end of the key, so a cut-off sequence simply does not
    // match.
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      char c = key[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// type_name() is "number" for every kind of JSON number, so a rejected -2 or 1.5 reads "want
// unsigned integer, got number".
base::Error Wrong(std::string_view field, const char* want, const Json& got) {
  return base::Errorf("package record: field %s: want %s, got %s", std::string(field).c_str(), want,
                      got.type_name());
}

base::Error String(std::string_view field, const Json& v, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Wrong(field, "string", v);
  *out = v.get<std::string>();
  return {};
}

base::Error Numbers(const Json& v, std::array<uint64_t, 4>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Wrong("Version.Version", "array", v);
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& n = v[i];
    if (n.is_null()) continue;
    // Elements past the fourth are still checked, though not stored. An integer above
    // 18446744073709551615 is parsed as a floating-point number and so is refused here.
    if (!n.is_number_unsigned()) return Wrong("Version.Version", "unsigned integer", n);
    if (i < numbers.size()) numbers[i] = n.get<uint64_t>();
  }
  *out = numbers;
  return {};
}

// Works on the record's existing version, so a second object whose key folds to "version" changes
// only the parts it names.
base::Error Version(const Json& v, PackageVersion* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Wrong("Version", "object", v);
  for (const auto& [key, value] : v.items()) {
    std::string k = FoldKey(key);
    if (k == "version") {
      TAVRO_RETURN_IF_ERROR(Numbers(value, &out->version));
    } else if (k == "commit") {
      TAVRO_RETURN_IF_ERROR(String("Version.Commit", value, &out->commit));
    } else if (k == "package") {
      TAVRO_RETURN_IF_ERROR(String("Version.Package", value, &out->package));
    }
  }
  return {};
}

base::Error Timestamp(const Json& v, base::Time* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Wrong("Timestamp", "string", v);
  base::Result<base::Time> t = base::Time::ParseRfc3339(v.get_ref<const std::string&>());
  if (!t.ok()) return t.error().Prefix("package record: field Timestamp");
  // An offset can carry a time past either end of the years the record
  // can be written back with.
  int year = t->ToCivil().year;
  // 9999-12-31T23:59:59-01:00 falls in year 10000 once in UTC and is refused here.
  if (year < 1 || year > 9999) return base::Error::New("package record: field Timestamp: year out of range");
  *out = *t;
  return {};
}

}  // namespace

base::Result<Package> ParsePackage(std::string_view json) {
  // With exceptions off, bad input gives a discarded value instead of a throw.
  Json j = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    if (base::TrimSpace(json).empty()) return base::Error::New("package record: empty input");
    return base::Error::New("package record: invalid JSON");
  }
  if (!j.is_object()) {
    return base::Errorf("package record: want object, got %s", j.type_name());
  }
  Package p;
  // ordered_json keeps the order of the text, which makes "b" win in {"id":"a","ID":"b"}; a sorted
  // map would visit "ID" first and end with "a".
  for (const auto& [key, value] : j.items()) {
    std::string k = FoldKey(key);
    if (k == "id") {
      TAVRO_RETURN_IF_ERROR(String("Id", value, &p.id));
    } else if (k == "type") {
      TAVRO_RETURN_IF_ERROR(String("Type", value, &p.type));
    } else if (k == "source") {
      TAVRO_RETURN_IF_ERROR(String("Source", value, &p.source));
    } else if (k == "location") {
      TAVRO_RETURN_IF_ERROR(String("Location", value, &p.location));
    } else if (k == "timestamp") {
      TAVRO_RETURN_IF_ERROR(Timestamp(value, &p.timestamp));
    } else if (k == "version") {
      TAVRO_RETURN_IF_ERROR(Version(value, &p.version));
    }
  }
  return p;
}

std::string PackageJson(const Package& p) {
  std::string out = "{";
  auto field = [&out](const char* key, std::string_view value) {
    // A length above 1 means something already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    base::AppendJsonString(&out, key);
    out += ':';
    base::AppendJsonString(&out, value);
  };
  field("Id", p.id);
  field("Type", p.type);
  field("Source", p.source);
  field("Location", p.location);
  // Without the nanoseconds, a time with a fraction would not read back equal.
  field("Timestamp", p.timestamp.Rfc3339(/*with_nanos=*/true));
  out += ",\"Version\":{\"Version\":[";
  for (size_t i = 0; i < p.version.version.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(p.version.version[i]);
  }
  out += "],\"Commit\":";
  base::AppendJsonString(&out, p.version.commit);
  out += ",\"Package\":";
  base::AppendJsonString(&out, p.version.package);
  out += "}}";
  return out;
}

}  // namespace tavro::update
