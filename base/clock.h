// Injectable clock: the system clock in the product, a fake in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/time.h"

namespace tavro::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Time Now() = 0;
  // Monotonic time for intervals.
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  // Sleeps `d` of this clock's time; returns false when `ctx` was cancelled
  // first.
  virtual bool Sleep(std::chrono::nanoseconds d, const Context* ctx = nullptr) = 0;

  // The process's system clock.
  static Clock& System();
};

class SystemClock : public Clock {
 public:
  Time Now() override;
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::nanoseconds d, const Context* ctx = nullptr) override;
};

// Time moves only by Advance/Set; sleepers wake when their time has come.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'700'000'000, 0)) : now_(start) {}
  Time Now() override;
  std::chrono::steady_clock::time_point Steady() override;
  bool Sleep(std::chrono::nanoseconds d, const Context* ctx = nullptr) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(Time t);
  // Number of threads inside Sleep whose wake time is still ahead, for tests
  // that wait for a sleeper. One whose time has come but that has not yet
  // left Sleep does not count: after an Advance, a test waiting for the
  // sleeper to be back must not be answered by its old sleep.
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::chrono::nanoseconds steady_{0};
  std::multiset<std::chrono::nanoseconds> wake_times_;
};

}  // namespace tavro::base
