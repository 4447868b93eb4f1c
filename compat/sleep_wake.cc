#include "compat/sleep_wake.h"

#include <time.h>

namespace tavro::compat {
namespace {

int64_t ReadClock(clockid_t id) {
  struct timespec ts;
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The two clocks are read one after the other: a thread held up between the
// reads (or a clock moved between them) would show a gap grown by the delay,
// taken for a suspend at the next reading. The boot clock is read between
// two monotonic readings, and again (a few times) until those are close.
int64_t ReadGap(SuspendClock& clock, int64_t threshold_ns) {
  int64_t gap = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int64_t before = clock.MonotonicNs();
    int64_t boot = clock.BootNs();
    int64_t after = clock.MonotonicNs();
    gap = boot - after;
    if (after - before <= threshold_ns / 4) break;
  }
  return gap;
}

}  // namespace

int64_t SystemSuspendClock::BootNs() { return ReadClock(CLOCK_BOOTTIME); }
int64_t SystemSuspendClock::MonotonicNs() { return ReadClock(CLOCK_MONOTONIC); }

int64_t FakeSuspendClock::BootNs() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_ + suspended_;
}
int64_t FakeSuspendClock::MonotonicNs() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}
void FakeSuspendClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  mono_ += d.count();
}
void FakeSuspendClock::Suspend(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  suspended_ += d.count();
}

SleepWakeMonitor::SleepWakeMonitor(std::function<void()> on_wake)
    : SleepWakeMonitor(std::move(on_wake), std::make_shared<SystemSuspendClock>(), Options{}) {}

SleepWakeMonitor::SleepWakeMonitor(std::function<void()> on_wake, std::shared_ptr<SuspendClock> clock,
                                   Options options)
    : on_wake_(std::move(on_wake)), clock_(std::move(clock)), options_(options) {
  thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return started_; });
}

SleepWakeMonitor::~SleepWakeMonitor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SleepWakeMonitor::InjectWake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++injected_;
  }
  cv_.notify_all();
}

uint64_t SleepWakeMonitor::Wakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wakes_;
}

void SleepWakeMonitor::Run() {
  int64_t last_gap = ReadGap(*clock_, options_.threshold.count());
  std::unique_lock<std::mutex> lock(mu_);
  started_ = true;
  cv_.notify_all();
  while (!stop_) {
    cv_.wait_for(lock, options_.poll, [this] { return stop_ || injected_ > 0; });
    if (stop_) break;
    bool wake = false;
    if (injected_ > 0) {
      --injected_;
      wake = true;
    }
    lock.unlock();
    int64_t gap = ReadGap(*clock_, options_.threshold.count());
    if (gap - last_gap >= options_.threshold.count()) wake = true;
    last_gap = gap;
    if (wake) on_wake_();
    lock.lock();
    if (wake) ++wakes_;
  }
}

}  // namespace tavro::compat
