// The exclusion lists of the settings store and the filter built over them.
//
// A list (the user's paths, the cloud's paths, the cloud's file names) is
// an immutable map behind a shared pointer: the scanner's threads take a
// reference to the current map (a pointer copy under a mutex held for
// nothing else) and read it without any lock, while the local service,
// remediation and the cloud client change the list; a reader never waits
// for a change or a save. A change copies the map, changes the copy,
// publishes it and saves it whole, all under the list's own mutex, so that
// two changes never save a map lacking the other's entries and the stored
// list always ends equal to the one in memory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "core/platform/filters.h"
#include "tavro/services/settings/exclusion_index.h"
#include "tavro/storage/storage.h"

namespace tavro::services {

// One path exclusion.
struct ExcludedPathInfo {
  // The path did not exist when added and holds "*" or "?": a pattern.
  bool is_wildcard = false;
  // The path was an existing folder when added (links followed).
  bool is_folder = false;
  // Lower-case hexadecimal MD5 of an existing file's content when it was
  // added; empty for folders, patterns, missing paths, files that are not
  // regular and files above kExclusionHashLimit.
  std::string md5;
  // The path in lower case, what the filter matches; not stored.
  std::string ipath;

  void ToJson(base::JsonWriter& w) const;
  base::Error FromJson(const nlohmann::json& j);
};

// The longest path or file name an exclusion may hold, in bytes.
inline constexpr size_t kMaxExclusionText = 4096;

// The extensions excluded when no list is stored, in their given order
// (".plist" twice); the store sorts them.
const std::vector<std::string>& BuiltInExcludedExt();

// True when the cleaned pattern `clean` leaves almost nothing to scan: every
// one of its components is made only of "*" and "?" ("*", "/*", "/?*",
// "/*/*", "/?*/?*", "/??"), so it matches nearly every path at its depth
// and, with it, everything beneath.
bool CoversEveryPath(std::string_view clean);

// Makes the entry of `path` from what the file system holds now: a missing
// path with "*" or "?" becomes a pattern (refused with "wildcard not
// allowed" when it covers every path), an existing folder an `is_folder`
// entry ("/" refused the same way), an existing regular file gets the MD5
// of its content. Files are opened without following a link and without
// blocking; one that holds more than `hash_limit` bytes, whatever size it
// reports, gets no digest. An open failure is returned, and the
// cancellation error when `stop` is cancelled while the file is read.
base::Result<ExcludedPathInfo> MakeExcludedPathEntry(const std::string& path, int64_t hash_limit,
                                                     const base::Context* stop = nullptr);

// One list: key -> Value, saved under `key` of area svccfg.
template <typename Value>
class ExclusionList {
 public:
  using Map = std::map<std::string, Value>;
  struct View {
    Map entries;
    // The keys in lower case (for paths, each entry's ipath).
    std::unordered_set<std::string> lower;
    // Path lists only: the entries compiled for the filter, once per change.
    std::shared_ptr<const ExclusionIndex> index;
  };

  ExclusionList(storage::Storage* store, std::string key)
      : store_(store), key_(std::move(key)), current_(std::make_shared<const View>()) {}

  // What the list holds now; never null.
  std::shared_ptr<const View> Snapshot() const {
    std::lock_guard<std::mutex> lock(publish_mu_);
    return current_;
  }

  // Applies `change` to a copy of the map, publishes the copy and saves it.
  // The published map stays even when the save fails (the next change saves
  // it again); the save's error is returned.
  base::Error Change(const std::function<void(Map&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    Map copy = Snapshot()->entries;
    change(copy);
    Publish(copy);
    return store_->Save(storage::StoreType::kSvccfg, key_, copy);
  }

  // The keys, in byte order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : Snapshot()->entries) out.push_back(key);
    return out;
  }

  // Removes the entries of exactly these keys and saves, as Change.
  base::Error Remove(const std::vector<std::string>& keys) {
    return Change([&keys](Map& m) {
      for (const std::string& key : keys) m.erase(key);
    });
  }

  // Replaces the map with the stored one (empty when none is stored). A
  // read failure changes nothing and is returned.
  base::Error Load() {
    std::lock_guard<std::mutex> lock(mu_);
    Map stored;
    auto found = store_->Get(storage::StoreType::kSvccfg, key_, stored);
    if (!found.ok()) return found.error();
    Publish(stored);
    return {};
  }

  // Empties the map in memory only.
  void Unload() {
    std::lock_guard<std::mutex> lock(mu_);
    Publish({});
  }

 private:
  void Publish(const Map& map);

  storage::Storage* store_;
  const std::string key_;
  std::mutex mu_;  // serialises changes with their saves
  mutable std::mutex publish_mu_;  // guards the pointer only, never held for more
  std::shared_ptr<const View> current_;
};

using PathExclusions = ExclusionList<ExcludedPathInfo>;
using FnameExclusions = ExclusionList<bool>;

// The exclusion predicate: the user's and the cloud's paths (a path at or
// under an entry, or matching an entry's pattern), then for files the
// cloud's file names and the extensions. Everything compared in lower case.
// It runs for every path a scan meets, so each list is compiled once per
// change (ExclusionIndex) and a path costs time linear in its length,
// whatever the lists hold.
platform::FilterPath MakeExclusionFilter(std::shared_ptr<PathExclusions> local,
                                         std::shared_ptr<PathExclusions> cloud,
                                         std::shared_ptr<FnameExclusions> fnames,
                                         const std::vector<std::string>& extensions);

}  // namespace tavro::services
