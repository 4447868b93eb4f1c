// System power messages: the macOS power-domain registration reports each
// completed wake. Here one thread watches CLOCK_BOOTTIME, which keeps
// counting while the machine is suspended, against CLOCK_MONOTONIC, which
// does not: when their difference grows, the machine slept and has woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavro::compat {

// The two clocks, in nanoseconds.
class SuspendClock {
 public:
  virtual ~SuspendClock() = default;
  virtual int64_t BootNs() = 0;       // counts suspended time
  virtual int64_t MonotonicNs() = 0;  // does not
};

class SystemSuspendClock : public SuspendClock {
 public:
  int64_t BootNs() override;
  int64_t MonotonicNs() override;
};

// Both clocks run together; Suspend adds time to the boot clock only.
class FakeSuspendClock : public SuspendClock {
 public:
  int64_t BootNs() override;
  int64_t MonotonicNs() override;
  void Advance(std::chrono::nanoseconds d);
  void Suspend(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  int64_t mono_ = 1'000'000'000;
  int64_t suspended_ = 0;
};

// Owns the watching thread: started by the constructor (which returns once
// the thread has taken its first reading), stopped and joined by the
// destructor. `on_wake` runs on that thread, once per detected wake.
class SleepWakeMonitor {
 public:
  struct Options {
    std::chrono::nanoseconds poll{std::chrono::seconds(1)};
    // Growth of the clock difference that counts as a suspend; smaller
    // growth is scheduling noise.
    std::chrono::nanoseconds threshold{std::chrono::seconds(2)};
  };

  SleepWakeMonitor(std::function<void()> on_wake, std::shared_ptr<SuspendClock> clock, Options options);
  explicit SleepWakeMonitor(std::function<void()> on_wake);
  ~SleepWakeMonitor();
  SleepWakeMonitor(const SleepWakeMonitor&) = delete;
  SleepWakeMonitor& operator=(const SleepWakeMonitor&) = delete;

  // Test hook: behave as if the machine had just woken.
  void InjectWake();
  // Number of wakes reported so far.
  uint64_t Wakes() const;

 private:
  void Run();

  std::function<void()> on_wake_;
  std::shared_ptr<SuspendClock> clock_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool started_ = false;
  int injected_ = 0;
  uint64_t wakes_ = 0;
  std::thread thread_;
};

}  // namespace tavro::compat
