// Answers permission messages whose host callbacks run too long: shortly
// before a message's deadline (500 ms before it, or at the midpoint when
// less is left) the monitor answers allow, uncached, and marks the record so
// the worker knows not to answer again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "src/Varrowin/platform/EndpointSecurity.h"

struct EventMonitorData {
  EventMonitorData(es_client_t* client, const es_message_t* message);
  es_client_t* client;
  const es_message_t* message;
  uint64_t start_ms;
  uint64_t fire_ms;
  bool responded = false;
};

// Monotonic milliseconds on the clock of message deadlines.
uint64_t MonotonicMs();
// When to answer a message due at `deadline_ms`, seen at `now_ms`.
uint64_t FireTime(uint64_t now_ms, uint64_t deadline_ms);

class DeadlineMonitor {
 public:
  ~DeadlineMonitor();
  bool Init();
  void Uninit();
  void Add(EventMonitorData* record);
  void Remove(EventMonitorData* record);
  bool Running() const { return thread_.joinable(); }

 private:
  void ThreadFn();
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<EventMonitorData*> watched_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> stop_{true};
  std::thread thread_;
};
