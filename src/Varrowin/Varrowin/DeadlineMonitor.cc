/*
 * Watches pending permission messages on one thread and allows those that come close to their
 * deadline. Add puts a record in watched_ and wakes the thread, which answers what is due and then
 * sleeps until the earliest remaining fire time. The set and the records' results are guarded by
 * mu_, so Remove cannot return while its record is being answered. Records must stay alive until
 * then.
 */
#include "src/Varrowin/Varrowin/DeadlineMonitor.h"

#include <chrono>
#include <system_error>

#include "src/Varrowin/Varrowin/Trace.h"
#include "src/Varrowin/platform/mach_time.h"

namespace {
constexpr uint64_t kWakeAhead = 100;
}  // namespace

uint64_t MonotonicMs() {
  mach_timebase_info_data_t tb{};
  uint64_t t = mach_absolute_time();
  if (mach_timebase_info(&tb) != 0 || tb.denom == 0) return t / 1000000;
  return t * tb.numer / tb.denom / 1000000;
}

// With 300 ms left, now 1000 and deadline 1300 give 1150. For a deadline already past, the
// unsigned difference wraps to a huge value and takes the second branch: now 2000 and deadline
// 1000 give 500, which is due at once.
uint64_t FireTime(uint64_t now_ms, uint64_t deadline_ms) {
  uint64_t remaining = deadline_ms - now_ms;
  if (remaining <= 500) return deadline_ms - remaining / 2;
  return deadline_ms - 500;
}

EventMonitorData::EventMonitorData(es_client_t* c, const es_message_t* m) : client(c), message(m) {
  start_ms = MonotonicMs();
  mach_timebase_info_data_t tb{};
  uint64_t deadline = m->deadline;
  // Deadlines are in mach ticks and need the same scaling as MonotonicMs, or the two times could
  // not be compared.
  if (mach_timebase_info(&tb) == 0 && tb.denom != 0) deadline = deadline * tb.numer / tb.denom;
  fire_ms = FireTime(start_ms, deadline / 1000000);
}

DeadlineMonitor::~DeadlineMonitor() { Uninit(); }

bool DeadlineMonitor::Init() {
  EKT_SCOPE_TRACE();
  stop_ = false;
  changed_ = false;
  try {
    thread_ = std::thread([this] { ThreadFn(); });
  } catch (const std::system_error&) {
    stop_ = true;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread constructor failed");
  }
  return true;
}

void DeadlineMonitor::Uninit() {
  if (!thread_.joinable()) return;
  EKT_SCOPE_TRACE();
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DeadlineMonitor::Add(EventMonitorData* record) {
  std::lock_guard<std::mutex> l(mu_);
  // stop_ is true before Init and after Uninit, so records added then are not watched.
  if (stop_) return;
  watched_.insert(record);
  changed_ = true;
  cv_.notify_all();
}

void DeadlineMonitor::Remove(EventMonitorData* record) {
  std::lock_guard<std::mutex> l(mu_);
  if (stop_) return;
  watched_.erase(record);
}

void DeadlineMonitor::ThreadFn() {
  EKT_SCOPE_TRACE();
  uint64_t next = MonotonicMs() + 10000;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stop_) return;
    uint64_t now = MonotonicMs();
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(next > now ? static_cast<int64_t>(next - now) : 0);
    // A new record may be due before the planned wake-up, so changed_ ends the wait early.
    cv_.wait_until(l, until, [&] { return stop_.load() || changed_.load(); });
    if (stop_) return;
    changed_ = false;
    now = MonotonicMs();
    next = now + 60000;
    for (auto it = watched_.begin(); it != watched_.end();) {
      EventMonitorData* r = *it;
      // The 200 ms window must exceed kWakeAhead: a record firing at 1000 wakes the thread at 900
      // and has to count as due then, or the loop would spin.
      if (r->fire_ms > now + 200) {
        // Wake a little ahead of the fire time: on a loaded machine the
        // wake-up comes late, and the answer must still land well before
        // the deadline.
        next = std::min(next, r->fire_ms - kWakeAhead);
        ++it;
        continue;
      }
      r->fire_ms = now;
      if (r->message->event_type == ES_EVENT_TYPE_AUTH_OPEN) {
        // Open events are answered with flags; returning the requested ones grants the whole
        // request.
        es_respond_flags_result(r->client, r->message, static_cast<uint32_t>(r->message->event.open.fflag), false);
      } else {
        es_respond_auth_result(r->client, r->message, ES_AUTH_RESULT_ALLOW, false);
      }
      r->responded = true;
      it = watched_.erase(it);
    }
  }
}
