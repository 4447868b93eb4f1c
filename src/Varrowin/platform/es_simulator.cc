/*
 * Serves the es_ functions in process: an injected message goes to every subscribed client that
 * has not muted it, is handled on that client's thread, and its answer is recorded under the id
 * that Inject returned. Each delivery is reference counted, with one reference for the handler's
 * turn and one for each copy. mu_ guards the simulator's records and qmu a client's queue, and the
 * two are not held together. Another thread expires unanswered AUTH deliveries, and cv_ wakes both
 * that thread and the waiting calls.
 */
#include "src/Varrowin/platform/es_simulator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>

#include "src/Varrowin/platform/mach_time.h"

using tavro::es::EsSimulator;

// The subscriptions, mutes and counters are used under the simulator's mu_; queue and stop belong
// to qmu while the thread runs.
struct es_client_t {
  es_handler_block_t handler;
  std::set<uint32_t> subscribed;
  std::vector<audit_token_t> muted;
  std::set<std::string> muted_paths;
  // Indexed by event type, so each type counts on its own.
  uint64_t seq[ES_EVENT_TYPE_LAST] = {};

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<EsSimulator::Delivery*> queue;
  bool stop = false;
  std::thread thread;  // last: started once the rest exists
};

namespace tavro::es {
namespace {

// The message a client sees, with a way back to its delivery.
struct Box {
  es_message_t msg;
  EsSimulator::Delivery* owner;
};
// Clients hold only an es_message_t pointer. Casting it back to Box works because msg is the first
// member of a standard-layout struct; a member placed before it would break the cast.
static_assert(std::is_standard_layout_v<Box> && offsetof(Box, msg) == 0);

}  // namespace

struct EsSimulator::Delivery {
  Box box{};
  uint64_t id = 0;
  es_client_t* client = nullptr;
  // box.msg is a shallow copy whose pointers lead into this payload. Sharing ownership keeps them
  // valid until the last delivery of the message is gone.
  std::shared_ptr<Message> payload;
  // The initial reference covers the time in the queue and in the handler.
  std::atomic<int> refs{1};
  bool answered = false;  // under the simulator's mutex
};

namespace {
// m must come from a delivery or from es_copy_message. A message taken straight from a builder has
// no owner behind it, and the read would run past its end.
EsSimulator::Delivery* DeliveryOf(const es_message_t* m) {
  return reinterpret_cast<const Box*>(m)->owner;
}
}  // namespace

EsSimulator& EsSimulator::Get() {
  static EsSimulator* sim = new EsSimulator();  // lives for the process: clients may outlast statics
  return *sim;
}

EsSimulator::EsSimulator() { deadline_thread_ = std::thread([this] { DeadlineLoop(); }); }

EsSimulator::~EsSimulator() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under mu_ so that the loop cannot miss it between testing stop_ and starting to wait.
    stop_ = true;
  }
  cv_.notify_all();
  deadline_thread_.join();
}

// Holds mu_ except while waiting. Each pass drops the expired AUTH deliveries and then sleeps
// until the nearest deadline left.
void EsSimulator::DeadlineLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    uint64_t now = mach_absolute_time();
    uint64_t next = UINT64_MAX;
    for (auto it = pending_auth_.begin(); it != pending_auth_.end();) {
      if (it->second <= now) {
        stats_.missed_deadlines++;
        it = pending_auth_.erase(it);
        // WaitIdle needs the pending list to be empty, so an expiry may be what it is waiting for.
        cv_.notify_all();
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    // With nothing pending, Inject's notify ends the wait, and 200 ms is its upper limit.
    if (next == UINT64_MAX) {
      cv_.wait_for(l, std::chrono::milliseconds(200));
    } else {
      // Entries at or before now are gone, so the difference is positive; it is used as
      // nanoseconds directly. Inject's notify cuts the sleep short when a nearer deadline may have
      // arrived.
      cv_.wait_for(l, std::chrono::nanoseconds(next - now));
    }
  }
}

// Returns one id per client reached, in the order the clients were created, without waiting for
// the handlers. The list is empty if nobody is subscribed or all subscribers muted the sender.
std::vector<uint64_t> EsSimulator::Inject(std::unique_ptr<Message> message) {
  std::shared_ptr<Message> payload(std::move(message));
  std::vector<uint64_t> ids;
  std::vector<std::pair<es_client_t*, Delivery*>> todo;
  {
    std::lock_guard<std::mutex> l(mu_);
    const es_message_t& m = payload->msg();
    for (es_client_t* c : order_) {
      if (!c->subscribed.count(m.event_type)) continue;
      // A message without an acting process cannot match a mute and goes to every subscriber.
      if (m.process != nullptr) {
        pid_t pid = audit_token_to_pid(m.process->audit_token);
        bool muted = false;
        for (const auto& t : c->muted) muted = muted || audit_token_to_pid(t) == pid;
        if (m.process->executable != nullptr && m.process->executable->path.data != nullptr &&
            c->muted_paths.count(m.process->executable->path.data)) {
          muted = true;
        }
        if (muted) {
          stats_.muted_skips++;
          // Skipped before the counter below moves, so a muted message leaves no gap in the
          // client's sequence numbers.
          continue;
        }
      }
      auto* d = new Delivery();
      d->box.msg = m;
      d->box.owner = d;
      if (m.event_type < ES_EVENT_TYPE_LAST) {
        // A fixed number also resets the counter: after a fixed 10, the next message of that type
        // gets 11. Without one, numbering starts at 1.
        if (payload->SeqFixed()) {
          c->seq[m.event_type] = m.seq_num;
        } else {
          d->box.msg.seq_num = ++c->seq[m.event_type];
        }
      }
      d->id = next_id_++;
      d->client = c;
      d->payload = payload;
      // Counted before the delivery is queued, so WaitIdle cannot see an idle simulator between
      // this block and the push below.
      in_flight_++;
      stats_.delivered++;
      if (m.action_type == ES_ACTION_TYPE_AUTH) pending_auth_[d->id] = m.deadline;
      Answer a;
      a.id = d->id;
      a.type = m.event_type;
      a.delivered_at = mach_absolute_time();
      a.deadline = m.deadline;
      answers_[d->id] = a;  // answered_at stays 0 until an answer comes
      ids.push_back(d->id);
      todo.emplace_back(c, d);
    }
    cv_.notify_all();
  }
  for (auto& [c, d] : todo) {
    std::lock_guard<std::mutex> ql(c->qmu);
    c->queue.push_back(d);
    c->qcv.notify_one();
  }
  return ids;
}

// fetch_sub returns the count before the decrement, so 1 marks the last holder. Locks mu_ itself,
// so callers must not hold it. in_flight_ drops after the delete, which means an idle simulator
// has no live deliveries left.
void EsSimulator::Release(Delivery* d) {
  if (d->refs.fetch_sub(1) != 1) return;
  delete d;
  std::lock_guard<std::mutex> l(mu_);
  in_flight_--;
  cv_.notify_all();
}

// A copy not yet freed keeps the simulator busy, and so does an unanswered AUTH message until its
// deadline passes. Returns false on timeout.
bool EsSimulator::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return in_flight_ == 0 && pending_auth_.empty(); });
}

// The record exists from delivery on, so finding it is not enough; a nonzero answered_at marks the
// answer. An unknown id waits out the whole timeout and gives nullopt.
std::optional<Answer> EsSimulator::WaitAnswer(uint64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  bool ok = cv_.wait_for(l, timeout, [&] {
    auto it = answers_.find(id);
    return it != answers_.end() && it->second.answered_at != 0;
  });
  if (!ok) return std::nullopt;
  return answers_[id];
}

std::vector<Answer> EsSimulator::Answers() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Answer> out;
  for (auto& [id, a] : answers_) {
    // Records of unanswered deliveries, NOTIFY ones included, are left out.
    if (a.answered_at != 0) out.push_back(a);
  }
  return out;
}

SimulatorStats EsSimulator::Stats() {
  std::lock_guard<std::mutex> l(mu_);
  return stats_;
}

// The next `count` otherwise valid es_new_client calls fail with `result`: with 2, the third
// succeeds. Calls with bad arguments do not use up the count.
void EsSimulator::FailNewClients(int count, es_new_client_result_t result) {
  std::lock_guard<std::mutex> l(mu_);
  fail_clients_ = count;
  fail_result_ = result;
}

void EsSimulator::FailSubscribe(es_event_type_t type, bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  if (fail) {
    fail_subscribe_.insert(type);
  } else {
    fail_subscribe_.erase(type);
  }
}

void EsSimulator::SetCopyFails(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  copy_fails_ = fail;
}

size_t EsSimulator::ClientCount() {
  std::lock_guard<std::mutex> l(mu_);
  return clients_.size();
}

// Element i describes the same client here, in MutedPids and in MutedPaths, provided no client is
// created or deleted between the calls.
std::vector<std::set<uint32_t>> EsSimulator::Subscriptions() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::set<uint32_t>> out;
  for (auto* c : order_) out.push_back(c->subscribed);
  return out;
}

std::vector<std::vector<pid_t>> EsSimulator::MutedPids() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::vector<pid_t>> out;
  for (auto* c : order_) {
    std::vector<pid_t> pids;
    for (const auto& t : c->muted) pids.push_back(audit_token_to_pid(t));
    out.push_back(pids);
  }
  return out;
}

std::vector<std::set<std::string>> EsSimulator::MutedPaths() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::set<std::string>> out;
  for (auto* c : order_) out.push_back(c->muted_paths);
  return out;
}

// Clears records and injected failures but keeps the clients with their subscriptions, mutes and
// counters. next_id_ and in_flight_ also stay, since deliveries may still be on their way and ids
// must not repeat.
void EsSimulator::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  answers_.clear();
  pending_auth_.clear();
  stats_ = {};
  fail_clients_ = 0;
  fail_subscribe_.clear();
  copy_fails_ = false;
}

es_new_client_result_t EsSimulator::NewClient(es_client_t** client, es_handler_block_t handler) {
  if (client == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fail_clients_ > 0) {
      fail_clients_--;
      return fail_result_;
    }
  }
  auto* c = new es_client_t();
  c->handler = std::move(handler);
  // The thread may run before the client is registered, but it finds no work: Inject reaches only
  // clients in order_.
  c->thread = std::thread([this, c] {
    std::unique_lock<std::mutex> ql(c->qmu);
    for (;;) {
      c->qcv.wait(ql, [&] { return c->stop || !c->queue.empty(); });
      // Tested before the queue is looked at, so messages still waiting at a stop are not handled
      // but left to DeleteClient.
      if (c->stop) break;
      Delivery* d = c->queue.front();
      c->queue.pop_front();
      // The handler runs without qmu, so Inject can queue more messages meanwhile and the handler
      // may call back into the simulator.
      ql.unlock();
      c->handler(c, &d->box.msg);
      Release(d);
      ql.lock();
    }
  });
  std::lock_guard<std::mutex> l(mu_);
  clients_.insert(c);
  order_.push_back(c);
  *client = c;
  return ES_NEW_CLIENT_RESULT_SUCCESS;
}

// The client is first taken off the lists so that new injections pass it by, then its thread is
// stopped and joined, and only then are its leftovers released. An unknown or already deleted
// client gives an error.
es_return_t EsSimulator::DeleteClient(es_client_t* client) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!clients_.erase(client)) return ES_RETURN_ERROR;
    order_.erase(std::find(order_.begin(), order_.end(), client));
  }
  {
    std::lock_guard<std::mutex> ql(client->qmu);
    client->stop = true;
  }
  client->qcv.notify_all();
  client->thread.join();
  // Messages never handed to the handler go away with the client.
  for (Delivery* d : client->queue) {
    {
      // This scope must end before Release, which locks mu_ again. Dropping the pending entry
      // keeps a message nobody saw from counting as a missed deadline.
      std::lock_guard<std::mutex> l(mu_);
      pending_auth_.erase(d->id);
    }
    Release(d);
  }
  delete client;
  return ES_RETURN_SUCCESS;
}

es_return_t EsSimulator::Subscribe(es_client_t* client, const es_event_type_t* events, uint32_t count, bool on) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client) || (events == nullptr && count != 0)) return ES_RETURN_ERROR;
  // All types are checked before any is applied, so a failed call leaves the subscriptions as they
  // were.
  for (uint32_t i = 0; i < count; ++i) {
    if (events[i] >= ES_EVENT_TYPE_LAST || fail_subscribe_.count(events[i])) return ES_RETURN_ERROR;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (on) {
      client->subscribed.insert(events[i]);
    } else {
      client->subscribed.erase(events[i]);
    }
  }
  return ES_RETURN_SUCCESS;
}

es_return_t EsSimulator::UnsubscribeAll(es_client_t* client) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client)) return ES_RETURN_ERROR;
  client->subscribed.clear();
  return ES_RETURN_SUCCESS;
}

// Records the first acceptable answer to a delivery. An answer in the wrong form is counted and
// refused without marking the delivery as answered, so a correct one can still follow.
es_respond_result_t EsSimulator::Respond(es_client_t* client, const es_message_t* message, bool flags_form,
                                         es_auth_result_t result, uint32_t flags, bool cache) {
  if (client == nullptr || message == nullptr) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
  Delivery* d = DeliveryOf(message);
  std::lock_guard<std::mutex> l(mu_);
  if (d->client != client) return ES_RESPOND_RESULT_NOT_FOUND;
  // AUTH_OPEN requires the flags form and the other AUTH types require the plain one, so the two
  // booleans must agree.
  bool open = message->event_type == ES_EVENT_TYPE_AUTH_OPEN;
  if (message->action_type != ES_ACTION_TYPE_AUTH || open != flags_form) {
    stats_.wrong_form_answers++;
    return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
  }
  if (d->answered) {
    stats_.duplicate_answers++;
    return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
  }
  d->answered = true;
  Answer& a = answers_[d->id];
  a.flags_form = flags_form;
  a.result = result;
  a.flags = flags;
  a.cache = cache;
  a.answered_at = mach_absolute_time();
  // A late answer is still stored and reported as a success; only this flag sets it apart.
  a.late = a.answered_at > a.deadline;
  if (!pending_auth_.erase(d->id) && !a.late) {
    // Forgotten by Reset: nothing to account.
  }
  stats_.answers++;
  cv_.notify_all();
  return ES_RESPOND_RESULT_SUCCESS;
}

// Copies nothing: it adds a reference and returns the same address. The message therefore outlives
// the handler, and answering through the copy reaches the same delivery.
es_message_t* EsSimulator::Copy(const es_message_t* message) {
  if (message == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (copy_fails_) return nullptr;
  }
  Delivery* d = DeliveryOf(message);
  d->refs.fetch_add(1);
  return &d->box.msg;
}

void EsSimulator::Free(es_message_t* message) {
  if (message != nullptr) Release(DeliveryOf(message));
}

// Muting a pid twice keeps one entry, so one unmute is enough. Unmuting a pid that is not muted
// gives an error.
es_return_t EsSimulator::Mute(es_client_t* client, const audit_token_t* token, bool mute) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client) || token == nullptr) return ES_RETURN_ERROR;
  auto& v = client->muted;
  auto same = [&](const audit_token_t& t) { return audit_token_to_pid(t) == audit_token_to_pid(*token); };
  auto it = std::find_if(v.begin(), v.end(), same);
  if (mute) {
    if (it == v.end()) v.push_back(*token);
  } else {
    if (it == v.end()) return ES_RETURN_ERROR;
    v.erase(it);
  }
  return ES_RETURN_SUCCESS;
}

// Uses malloc because the caller releases the array with free(). The extra element keeps the size
// above zero when nothing is muted: malloc(0) may return null, which would look like a failure
// here.
es_return_t EsSimulator::MutedProcesses(es_client_t* client, size_t* count, audit_token_t** tokens) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client) || count == nullptr || tokens == nullptr) return ES_RETURN_ERROR;
  *count = client->muted.size();
  *tokens = static_cast<audit_token_t*>(malloc(sizeof(audit_token_t) * (client->muted.size() + 1)));
  if (*tokens == nullptr) return ES_RETURN_ERROR;
  if (!client->muted.empty()) memcpy(*tokens, client->muted.data(), sizeof(audit_token_t) * client->muted.size());
  return ES_RETURN_SUCCESS;
}

// Paths form a set, so repeating one changes nothing.
es_return_t EsSimulator::MutePath(es_client_t* client, const char* path) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client) || path == nullptr) return ES_RETURN_ERROR;
  client->muted_paths.insert(path);
  return ES_RETURN_SUCCESS;
}

es_return_t EsSimulator::UnmuteAllPaths(es_client_t* client) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client)) return ES_RETURN_ERROR;
  client->muted_paths.clear();
  return ES_RETURN_SUCCESS;
}

// No answers are cached here, so clearing only counts the call for tests to check.
es_return_t EsSimulator::ClearCache(es_client_t* client) {
  std::lock_guard<std::mutex> l(mu_);
  if (!clients_.count(client)) return ES_RETURN_ERROR;
  stats_.cache_clears++;
  return ES_RETURN_SUCCESS;
}

}  // namespace tavro::es

// The layer's functions, served by the simulator.
es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) {
  return EsSimulator::Get().NewClient(client, std::move(handler));
}
es_return_t es_delete_client(es_client_t* client) { return EsSimulator::Get().DeleteClient(client); }
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, uint32_t count) {
  return EsSimulator::Get().Subscribe(client, events, count, true);
}
es_return_t es_unsubscribe(es_client_t* client, const es_event_type_t* events, uint32_t count) {
  return EsSimulator::Get().Subscribe(client, events, count, false);
}
es_return_t es_unsubscribe_all(es_client_t* client) { return EsSimulator::Get().UnsubscribeAll(client); }
es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message, es_auth_result_t result,
                                           bool cache) {
  // The plain form has no flags, so 0 is recorded for them.
  return EsSimulator::Get().Respond(client, message, false, result, 0, cache);
}
es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            uint32_t authorized_flags, bool cache) {
  // The flags carry the decision, so the recorded result is ALLOW even when authorized_flags is 0.
  return EsSimulator::Get().Respond(client, message, true, ES_AUTH_RESULT_ALLOW, authorized_flags, cache);
}
es_message_t* es_copy_message(const es_message_t* message) { return EsSimulator::Get().Copy(message); }
void es_free_message(es_message_t* message) { EsSimulator::Get().Free(message); }
es_return_t es_mute_process(es_client_t* client, const audit_token_t* token) {
  return EsSimulator::Get().Mute(client, token, true);
}
es_return_t es_unmute_process(es_client_t* client, const audit_token_t* token) {
  return EsSimulator::Get().Mute(client, token, false);
}
es_return_t es_muted_processes(es_client_t* client, size_t* count, audit_token_t** tokens) {
  return EsSimulator::Get().MutedProcesses(client, count, tokens);
}
es_return_t es_mute_path_literal(es_client_t* client, const char* path) {
  return EsSimulator::Get().MutePath(client, path);
}
es_return_t es_unmute_all_paths(es_client_t* client) { return EsSimulator::Get().UnmuteAllPaths(client); }
es_return_t es_clear_cache(es_client_t* client) { return EsSimulator::Get().ClearCache(client); }
uint32_t es_exec_arg_count(const es_event_exec_t* event) { return event == nullptr ? 0 : event->argc; }
es_string_token_t es_exec_arg(const es_event_exec_t* event, uint32_t index) {
  // A missing argument gives a zero-length token with a non-null pointer, so callers can use data
  // without a null check.
  if (event == nullptr || event->args == nullptr || index >= event->argc || event->args[index] == nullptr) {
    return es_string_token_t{0, ""};
  }
  return es_string_token_t{strlen(event->args[index]), event->args[index]};
}
