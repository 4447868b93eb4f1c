/*
 * Reads real time from the operating system, and keeps fake time as two stored values under one
 * mutex. A fake sleeper waits on the steady value, which Advance moves along with wall time. Set
 * moves wall time alone, so it ends no sleep.
 */
#include "base/clock.h"

#include <iterator>

namespace tavro::base {

Clock& Clock::System() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

Time SystemClock::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

bool SystemClock::Sleep(std::chrono::nanoseconds d, const Context* ctx) {
  if (!ctx) {
    Context never;
    return !never.WaitFor(d);
  }
  return !ctx->WaitFor(d);
}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::chrono::steady_clock::time_point(steady_);
}

bool FakeClock::Sleep(std::chrono::nanoseconds d, const Context* ctx) {
  // Set up before the lock is taken, because the hook may run at once and locks mu_ itself.
  CancelHook hook(ctx, [this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  auto until = steady_ + d;
  // Threads may share a wake time; the iterator lets each erase just its own entry.
  const auto mine = wake_times_.insert(until);
  cv_.notify_all();
  cv_.wait(lock, [&] { return steady_ >= until || (ctx && ctx->Cancelled()); });
  wake_times_.erase(mine);
  return steady_ >= until;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now_.Add(d);
    steady_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  // With steady time at 5s and wake times 5s and 8s, upper_bound skips the first and the count is
  // 1.
  return static_cast<int>(std::distance(wake_times_.upper_bound(steady_), wake_times_.end()));
}

}  // namespace tavro::base
