#include "core/scan/watchdog.h"

#include <algorithm>
#include <unordered_map>

#include "core/scan/scanner.h"

namespace tavro::scan {

Watchdog::Watchdog() { thread_ = std::thread([this] { Loop(); }); }

Watchdog::~Watchdog() { Stop(); }

std::chrono::nanoseconds Watchdog::Tick(std::chrono::nanoseconds timeout) {
  return std::clamp<std::chrono::nanoseconds>(timeout / 4, std::chrono::milliseconds(1),
                                              std::chrono::seconds(1));
}

void Watchdog::Watch(std::shared_ptr<Scanner> s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tick_ = std::min(tick_, Tick(s->ScanTimeout()));
    scanners_.push_back(std::move(s));
  }
  cv_.notify_all();
}

void Watchdog::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Loop() {
  // What was seen of each scanner's current call. A call gets a full period
  // from its start; a period in which callbacks came gives it another full
  // period; a silent one stops it.
  struct Seen {
    uint64_t call = 0;
    int64_t activity = 0;
    std::chrono::steady_clock::time_point deadline;
    bool fired = false;
  };
  std::unordered_map<Scanner*, Seen> seen;
  std::vector<std::shared_ptr<Scanner>> scanners;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, tick_);
    if (stop_) break;
    scanners = scanners_;
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& s : scanners) {
      const uint64_t call = s->FileCall();
      if ((call & 1) == 0) continue;  // not inside a file scan
      Seen& w = seen[s.get()];
      if (w.call != call) {
        w = Seen{call, 0, s->FileCallStart() + s->ScanTimeout(), false};  // the count starts at 0
      }
      if (w.fired || now < w.deadline) continue;
      const int64_t activity = s->Activity();
      if (activity > w.activity) {
        w.activity = activity;
        w.deadline = now + s->ScanTimeout();
        continue;
      }
      w.fired = true;
      s->Timeout(call);
    }
    lock.lock();
  }
}

}  // namespace tavro::scan
