#include "src/Varrowin/Varrowin/MissedSeqEvents.h"

#include <cstring>
#include <system_error>

MissedSeqEvents::MissedSeqEvents(CallbackHelper<fp_critical_event_callback_fn>* registry)
    : registry_(registry), ring_(new Entry[kRing]) {}

MissedSeqEvents::~MissedSeqEvents() { uninit(); }

bool MissedSeqEvents::init() {
  EKT_SCOPE_TRACE();
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = false;
  }
  try {
    thread_ = std::thread([this] { thread_fn(); });
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread constructor failed");
  }
  return true;
}

void MissedSeqEvents::uninit() {
  if (!thread_.joinable()) return;
  EKT_SCOPE_TRACE();
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool MissedSeqEvents::post(uint32_t event_type, uint32_t missed) {
  // Claim a slot; a full ring drops the gap rather than overwrite a slot
  // the reader has not taken.
  uint32_t pending = pending_.load();
  do {
    if (pending >= kRing) return false;
  } while (!pending_.compare_exchange_weak(pending, pending + 1));
  uint32_t pos = write_.fetch_add(1);
  Entry& e = ring_[pos % kRing];
  // The reader may still be taking the slot's previous entry.
  while (e.stamp.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  e.type = event_type;
  e.missed = missed;
  e.stamp.store(pos + 1 == 0 ? 1 : pos + 1, std::memory_order_release);
  {
    std::lock_guard<std::mutex> l(mu_);
  }
  cv_.notify_one();
  return true;
}

void MissedSeqEvents::thread_fn() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || pending_.load() != 0; });
      if (stop_) return;
    }
    EktUmMissedCriticalEvt report;
    memset(&report, 0, sizeof(report));
    report.kind = 0;
    for (int n = 0; n < 128 && pending_.load() != 0; ++n) {
      Entry& e = ring_[read_ % kRing];
      // A poster that claimed this slot may not have written it yet; it is
      // between two instructions, so the wait is short.
      while (e.stamp.load(std::memory_order_acquire) == 0) std::this_thread::yield();
      uint32_t type = e.type, missed = e.missed;
      e.stamp.store(0, std::memory_order_release);
      read_++;
      pending_.fetch_sub(1);
      if (type < 128) {
        report.missed[type] += missed;
      } else {
        EKT_TRACE("[ERROR] event id too large for missed event struct");
      }
    }
    registry_->CallAll([&](fp_critical_event_callback_fn fn, void* ctx) {
      fn(reinterpret_cast<const EktUmCriticalEvent*>(&report), ctx);
      return true;
    });
  }
}
