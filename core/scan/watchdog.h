// Watches the file scans of a set of scanners for the inactivity time-out:
// a call that makes no progress callback for one whole period is stopped
// (Scanner::Timeout). One thread serves a whole pool, and it only looks at
// counters the scanners keep anyway, so a scan costs the watchdog nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::scan {

class Scanner;

class Watchdog {
 public:
  Watchdog();
  // Stops and joins the thread.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches `s` from now on, with its own time-out.
  void Watch(std::shared_ptr<Scanner> s);
  void Stop();

  // How often the scanners are looked at: a quarter of the shortest
  // time-out, so a stall is noticed at most a quarter period late.
  static std::chrono::nanoseconds Tick(std::chrono::nanoseconds timeout);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Scanner>> scanners_;
  std::chrono::nanoseconds tick_ = std::chrono::hours(1);
  std::thread thread_;
};

}  // namespace tavro::scan
