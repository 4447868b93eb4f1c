// A record type for tests and benchmarks of the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavro/storage/record.h"

namespace tavro::storage {

// Defines a small nested record, a TestRecord holding a list of TestEntry values, that can be
// written to JSON, read back and compared. ToJson writes each field under a fixed key, and
// FromJson looks up the same keys, so the two must change together. Reading works over the current
// values: null or an absent key changes nothing, while another non-object is a type mismatch.
struct TestEntry {
  std::string path;
  int64_t size = 0;
  bool infected = false;

  void ToJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Key("path");
    w.String(path);
    w.Key("size");
    w.Int(size);
    w.Key("infected");
    w.Bool(infected);
    w.EndObject();
  }
  base::Error FromJson(const nlohmann::json& j) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeMismatch(j, "TestEntry");
    if (auto it = j.find("path"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, path));
    if (auto it = j.find("size"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, size));
    if (auto it = j.find("infected"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, infected));
    return {};
  }
  friend bool operator==(const TestEntry&, const TestEntry&) = default;
};

struct TestRecord {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<TestEntry> entries;

  void ToJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("count");
    w.Int(count);
    w.Key("ratio");
    w.Double(ratio);
    w.Key("tags");
    EncodeJson(tags, w);
    w.Key("entries");
    EncodeJson(entries, w);
    w.EndObject();
  }
  // Fields are decoded in order and the first error returns at once, so a failure in tags leaves
  // name, count and ratio already replaced. Callers that need all or nothing should decode into a
  // fresh record.
  base::Error FromJson(const nlohmann::json& j) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeMismatch(j, "TestRecord");
    if (auto it = j.find("name"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, name));
    if (auto it = j.find("count"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, count));
    if (auto it = j.find("ratio"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, ratio));
    if (auto it = j.find("tags"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, tags));
    if (auto it = j.find("entries"); it != j.end()) TAVRO_RETURN_IF_ERROR(DecodeJson(*it, entries));
    return {};
  }
  // Compares member by member, so a record whose ratio is NaN is not equal even to itself.
  friend bool operator==(const TestRecord&, const TestRecord&) = default;
};

}  // namespace tavro::storage
