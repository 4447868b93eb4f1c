// Gaps in the per-type message numbering of a client are posted, lock-free,
// into a ring; a thread drains it and reports the missed counts per event
// type on the critical channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "include/mac_utils/callback_helper.h"
#include "src/Varrowin/Varrowin/EktUm.h"

class MissedSeqEvents {
 public:
  static constexpr uint32_t kRing = 65536;

  explicit MissedSeqEvents(CallbackHelper<fp_critical_event_callback_fn>* registry);
  ~MissedSeqEvents();
  bool init();
  void uninit();
  // Never blocks. False when the ring is full and the gap was dropped.
  bool post(uint32_t event_type, uint32_t missed);
  bool Running() const { return thread_.joinable(); }

 private:
  struct Entry {
    std::atomic<uint32_t> stamp{0};  // position + 1 once written, 0 while free
    uint32_t type = 0;
    uint32_t missed = 0;
  };
  void thread_fn();

  CallbackHelper<fp_critical_event_callback_fn>* registry_;
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Entry[]> ring_;
  std::atomic<uint32_t> write_{0};
  uint32_t read_ = 0;
  std::atomic<uint32_t> pending_{0};
  std::thread thread_;
};
