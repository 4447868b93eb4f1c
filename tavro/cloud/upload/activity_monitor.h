// cloud.activityMonitor: forwards three kinds of local activity to the
// gateway as AgentEvent messages: scheduled-scan progress (scan status),
// the start and end of a definitions update (agent update status) and
// quarantine entry changes (quarantine status). Everything else, and
// everything while the agent is not registered, is dropped.
//
// The broadcaster delivers to each listener in turn and waits for each, so
// a listener that waits on the network would stall every publisher of the
// agent. The monitor therefore never sends from its listening thread: that
// thread only maps an event and puts the message into a bounded queue of
// the monitor's own (a full queue drops the message; drops are counted and
// logged once per episode), and a second thread sends from the queue, each
// call with the client's upload deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "core/log/logger.h"
#include "tavro/cloud/gateway_client.h"
#include "tavro/cloud/gateway.h"
#include "tavro/cloud/agent_state.h"
#include "tavro/services/core_services.h"
#include "tavro/services/schema/schema.h"

namespace tavro::cloud::upload {

// One message waiting to be sent, with what its log line names.
struct OutgoingEvent {
  enum class Kind { kScan, kDefs, kQuarantine };
  Kind kind = Kind::kScan;
  gw::AgentEvent message;  // identity filled when queued
  std::string scan_type;   // local scan type name (scan status)
};

// The message of one activity event, or nothing when the event is not
// forwarded. Logs the warnings of quarantine events it cannot map.
std::optional<OutgoingEvent> MapActivityEvent(const services::ActivityEvent& event, const log::Logger& logger);

class ActivityMonitor {
 public:
  static constexpr size_t kQueueCapacity = 256;

  // `client` and `state` outlive the monitor.
  ActivityMonitor(services::CoreServices& core, GatewayClient& client, AgentState& state, const log::Logger& logger,
                  size_t queue_capacity = kQueueCapacity);
  ~ActivityMonitor();
  ActivityMonitor(const ActivityMonitor&) = delete;
  ActivityMonitor& operator=(const ActivityMonitor&) = delete;

  // Registers on the broadcaster and starts both threads; once only.
  void Start();
  // Unregisters (a delivery in progress completes or is abandoned), drops
  // what is still queued, cancels the send in flight and joins both
  // threads, so it never waits on the gateway. Nothing on a monitor never
  // started; a second call does nothing.
  void Close();

  // Messages dropped because the queue was full, since the start.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Listen();
  void SendLoop();
  void Enqueue(OutgoingEvent out);

  services::CoreServices& core_;
  GatewayClient& client_;
  AgentState& state_;
  log::Logger logger_;
  base::Context stop_;
  base::Channel<services::ActivityEventPtr> events_;
  const size_t capacity_;
  base::Channel<OutgoingEvent> queue_;
  std::atomic<uint64_t> dropped_{0};
  uint64_t episode_dropped_ = 0;  // listener thread only
  bool started_ = false;
  bool closed_ = false;
  std::thread listener_;  // threads last: joined before the rest goes
  std::thread sender_;
};

}  // namespace tavro::cloud::upload
