// The record store: records addressed by an area and a text key, each kept
// as one file holding a JSON document (<key>.json) or raw bytes (<key>.bin).
//
//   store.Save(StoreType::kSvccfg, "settings", settings);     // JSON record
//   auto found = store.Get(StoreType::kSvccfg, "settings", settings);
//   store.Save(StoreType::kScnhst, "blob", Bytes{data});      // raw record
//   store.Get(StoreType::kScnhst, "blob", ByteSink{&out});
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "tavro/storage/config.h"
#include "tavro/storage/record.h"

namespace tavro::log {
class Service;
class Logger;
}  // namespace tavro::log

namespace tavro::storage {

// Areas of records; the name of each is its folder.
enum class StoreType : int { kSvccfg = 0, kSchdlr = 1, kTskhst = 2, kScnhst = 3, kAphst = 4 };
inline constexpr std::array<StoreType, 5> kStoreTypes = {StoreType::kSvccfg, StoreType::kSchdlr, StoreType::kTskhst,
                                                         StoreType::kScnhst, StoreType::kAphst};
// "svccfg", "schdlr", "tskhst", "scnhst", "aphst"; "unknown type" otherwise.
base::Result<std::string> StoreTypeName(StoreType type);

inline const Kind kKindFs = "fs";
inline const Kind kKindBolt = "bolt";
inline const Kind kKindMemory = "memory";

// A byte source: saved raw as <key>.bin.
struct Bytes {
  std::string_view data;
};
// A byte sink: reads <key>.bin, appending its bytes to *out.
struct ByteSink {
  std::string* out;
};

using JsonEncoder = std::function<void(base::JsonWriter&)>;
using JsonDecoder = std::function<base::Error(const nlohmann::json&)>;

// Refused keys: empty, ".", "..", or holding "/" or a NUL byte.
const base::Error& ErrInvalidKey();

// Reads one listed file into a target; the file is opened on each call.
class ReadValue {
 public:
  ReadValue(std::string path, bool raw) : path_(std::move(path)), raw_(raw) {}
  base::Error operator()(ByteSink sink) const;
  base::Error operator()(const JsonDecoder& decode) const;
  template <JsonRecord T>
  base::Error operator()(T& record) const {
    return (*this)(JsonDecoder([&record](const nlohmann::json& j) { return DecodeJson(j, record); }));
  }
  const std::string& path() const { return path_; }
  bool raw() const { return raw_; }

 private:
  std::string path_;
  bool raw_;
};

// Called once per listed file; an error ends the listing.
using ListCallback = std::function<base::Error(const std::string& key, const ReadValue& read)>;

// A raw record's bytes, read-only, valid while the view is held. A store
// that keeps records in files maps them: pages are read as they are touched
// and Evict lets go of the resident ones (they come back, from the file, when
// touched again), so a large record costs memory only where it is used.
class RawView {
 public:
  virtual ~RawView() = default;
  virtual std::string_view bytes() const = 0;
  // Drops the resident pages of the view; the bytes stay readable.
  virtual void Evict() const {}
};

class Storage {
 public:
  virtual ~Storage() = default;

  // The raw record of `key` as a view; null when the file is missing. The
  // record must not be changed in place while a view is held (records are
  // replaced whole, by rename, so a view keeps the bytes it saw). The
  // default reads the record into memory.
  virtual base::Result<std::shared_ptr<const RawView>> ViewRaw(StoreType area, std::string_view key);

  virtual void Close() = 0;
  // Removes the key's raw file, then its JSON file; missing files are fine.
  virtual base::Error Delete(StoreType area, std::string_view key) = 0;
  // (false, nil) when the file is missing; a zero-byte JSON file also reads
  // as not found.
  virtual base::Result<bool> GetRaw(StoreType area, std::string_view key, ByteSink sink) = 0;
  virtual base::Result<bool> GetJson(StoreType area, std::string_view key, const JsonDecoder& decode) = 0;
  // Visits every file of the area depth-first in byte order of names.
  virtual base::Error List(StoreType area, const ListCallback& callback) = 0;
  virtual base::Error SaveRaw(StoreType area, std::string_view key, std::string_view bytes) = 0;
  // An encoder that fails (JsonWriter::Fail) leaves the stored record as it was.
  virtual base::Error SaveJson(StoreType area, std::string_view key, const JsonEncoder& encode) = 0;

  // Typed forms: the kind of value chooses the file.
  base::Error Save(StoreType area, std::string_view key, Bytes value) { return SaveRaw(area, key, value.data); }
  base::Error Save(StoreType area, std::string_view key, std::nullptr_t) {
    return SaveJson(area, key, [](base::JsonWriter& w) { w.Null(); });
  }
  template <JsonRecord T>
  base::Error Save(StoreType area, std::string_view key, const T& value) {
    return SaveJson(area, key, [&value](base::JsonWriter& w) { EncodeJson(value, w); });
  }
  base::Result<bool> Get(StoreType area, std::string_view key, ByteSink sink) { return GetRaw(area, key, sink); }
  template <JsonRecord T>
  base::Result<bool> Get(StoreType area, std::string_view key, T& target) {
    return GetJson(area, key, [&target](const nlohmann::json& j) { return DecodeJson(j, target); });
  }
};

// Builds the store named by `config` with the "storage" logger of `log`.
// Only kind "fs" is built; others fail with "unsupported storage".
base::Result<std::unique_ptr<Storage>> NewStorage(const log::Service& log, const Config& config);

}  // namespace tavro::storage
