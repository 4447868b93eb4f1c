// In-process EndpointSecurity: clients created through the layer's
// functions receive the messages that tests inject, one delivery thread per
// client, in order. Every answer is recorded; a permission message left
// unanswered past its deadline is recorded as a missed deadline (the system
// would kill the client).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/Varrowin/platform/EndpointSecurity.h"
#include "src/Varrowin/platform/es_message.h"

namespace tavro::es {

struct Answer {
  uint64_t id = 0;
  es_event_type_t type{};
  bool flags_form = false;
  es_auth_result_t result = ES_AUTH_RESULT_ALLOW;
  uint32_t flags = 0;
  bool cache = false;
  uint64_t delivered_at = 0;  // absolute time units
  uint64_t answered_at = 0;
  uint64_t deadline = 0;
  bool late = false;
};

struct SimulatorStats {
  uint64_t delivered = 0;
  uint64_t answers = 0;
  uint64_t duplicate_answers = 0;
  uint64_t wrong_form_answers = 0;
  uint64_t missed_deadlines = 0;
  uint64_t muted_skips = 0;
  uint64_t cache_clears = 0;
};

class EsSimulator {
 public:
  static EsSimulator& Get();

  // Hands the message to every client subscribed to its type (each gets its
  // own sequence number unless the message fixes one). The ids of the
  // deliveries, empty when no client takes it.
  std::vector<uint64_t> Inject(std::unique_ptr<Message> message);

  // Waits until every delivery was handled and every permission message was
  // answered or missed its deadline.
  bool WaitIdle(std::chrono::milliseconds timeout);
  std::optional<Answer> WaitAnswer(uint64_t id, std::chrono::milliseconds timeout);
  std::vector<Answer> Answers();
  SimulatorStats Stats();

  // Fault injection.
  void FailNewClients(int count, es_new_client_result_t result);
  void FailSubscribe(es_event_type_t type, bool fail);
  void SetCopyFails(bool fail);

  // Live clients and what they subscribed to.
  size_t ClientCount();
  std::vector<std::set<uint32_t>> Subscriptions();
  std::vector<std::vector<pid_t>> MutedPids();
  std::vector<std::set<std::string>> MutedPaths();
  // Forgets answers, counters and fault injection; clients stay.
  void Reset();

  // The layer's entry points.
  es_new_client_result_t NewClient(es_client_t** client, es_handler_block_t handler);
  es_return_t DeleteClient(es_client_t* client);
  es_return_t Subscribe(es_client_t* client, const es_event_type_t* events, uint32_t count, bool on);
  es_return_t UnsubscribeAll(es_client_t* client);
  es_respond_result_t Respond(es_client_t* client, const es_message_t* message, bool flags_form,
                              es_auth_result_t result, uint32_t flags, bool cache);
  es_message_t* Copy(const es_message_t* message);
  void Free(es_message_t* message);
  es_return_t Mute(es_client_t* client, const audit_token_t* token, bool mute);
  es_return_t MutedProcesses(es_client_t* client, size_t* count, audit_token_t** tokens);
  es_return_t MutePath(es_client_t* client, const char* path);
  es_return_t UnmuteAllPaths(es_client_t* client);
  es_return_t ClearCache(es_client_t* client);

  struct Delivery;

 private:
  EsSimulator();
  ~EsSimulator();
  void Release(Delivery* d);
  void DeadlineLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<es_client_t*> clients_;
  std::vector<es_client_t*> order_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Answer> answers_;
  std::map<uint64_t, uint64_t> pending_auth_;  // id -> deadline
  uint64_t in_flight_ = 0;
  SimulatorStats stats_;
  int fail_clients_ = 0;
  es_new_client_result_t fail_result_ = ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
  std::set<uint32_t> fail_subscribe_;
  bool copy_fails_ = false;
  bool stop_ = false;
  std::thread deadline_thread_;
};

}  // namespace tavro::es
