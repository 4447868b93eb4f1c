// A set of strings whose members expire a fixed time after their last
// insertion: the paths real-time protection prompted for recently.
//
// Expired members are removed by a purge worker once a second; until then
// they still count as present. The worker runs from construction to Close
// (or destruction), which joins it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tavro::services {

class FsTtlCache {
 public:
  static constexpr std::chrono::seconds kMinTtl{1};
  static constexpr std::chrono::seconds kPurgeInterval{1};

  // A time-to-live below kMinTtl becomes kMinTtl. Expiry follows the
  // clock's monotonic time, so a wall-clock change neither keeps nor drops
  // members early.
  explicit FsTtlCache(std::chrono::nanoseconds ttl, base::Clock& clock = base::Clock::System());
  ~FsTtlCache();
  FsTtlCache(const FsTtlCache&) = delete;
  FsTtlCache& operator=(const FsTtlCache&) = delete;

  // Sets the key's expiry to now plus the time-to-live, present or not;
  // true when it was not present.
  bool Insert(const std::string& key);
  void Remove(const std::string& key);
  // Stops and joins the purge worker; later calls do nothing. Always nil.
  void Close();

  std::chrono::nanoseconds ttl() const { return ttl_; }
  size_t Size() const;

 private:
  void Purge();

  mutable std::mutex lock_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> data_;
  const std::chrono::nanoseconds ttl_;
  base::Clock& clock_;
  base::Context done_;
  std::once_flag closed_;
  std::thread worker_;
};

}  // namespace tavro::services
