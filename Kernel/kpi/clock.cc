/*
 * Derives kernel uptime from the steady clock as a base plus the real time since that base,
 * multiplied by the rate. The state is shared by the whole process and guarded by one mutex.
 */
#include "Kernel/kpi/clock.h"

#include <atomic>
#include <mutex>

namespace kpi {
namespace {

// Uptime is measured from the first use; a rate change keeps it continuous.
struct ClockState {
  std::mutex mu;
  std::chrono::steady_clock::time_point base_real = std::chrono::steady_clock::now();
  std::chrono::nanoseconds base_kernel{0};
  double rate = 1.0;
};

ClockState& State() {
  static ClockState s;
  return s;
}

std::chrono::nanoseconds Uptime() {
  ClockState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  auto real = std::chrono::steady_clock::now() - s.base_real;
  // For example, with a base of 20 s and a rate of 10, half a real second later the uptime is 25
  // s.
  return s.base_kernel + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(real.count()) * s.rate));
}

}  // namespace

void microuptime(struct timeval* tv) {
  auto ns = Uptime().count();
  tv->tv_sec = ns / 1'000'000'000;
  tv->tv_usec = (ns % 1'000'000'000) / 1000;
}

void nanouptime(struct timespec* ts) {
  auto ns = Uptime().count();
  ts->tv_sec = ns / 1'000'000'000;
  ts->tv_nsec = ns % 1'000'000'000;
}

void SetClockRate(double rate) {
  // Written as a negation so that NaN is caught along with zero and negative rates.
  if (!(rate > 0)) rate = 1.0;
  // Read before the lock is taken, because Uptime locks the same non-recursive mutex. It becomes
  // the new base, so time already passed keeps its old rate.
  auto now_kernel = Uptime();
  ClockState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.base_kernel = now_kernel;
  s.base_real = std::chrono::steady_clock::now();
  s.rate = rate;
}

double ClockRate() {
  ClockState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.rate;
}

std::chrono::nanoseconds KernelToReal(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / ClockRate()));
}

}  // namespace kpi
