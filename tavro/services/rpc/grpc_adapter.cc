#include "tavro/services/rpc/grpc_adapter.h"

#include <grpc/grpc_security_constants.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tavro::services {

std::string CallerIdentity(const grpc::ServerContextBase& ctx) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return kAnyIdentity;
  // Only a TLS peer has a certificate whose verification the handshake did.
  auto kind = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  if (kind.empty() || kind[0] != GRPC_SSL_TRANSPORT_SECURITY_TYPE) return kAnyIdentity;
  // The server verifies every certificate a client presents, so a peer
  // certificate here is a verified one. gRPC does not count a certificate
  // without common name or alternative names as "authenticated", hence the
  // look at the certificate itself rather than IsPeerAuthenticated.
  if (auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME).empty()) return kAnyIdentity;
  auto names = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
  if (names.empty()) return "";
  return std::string(names[0].data(), names[0].size());
}

grpc::Status ToStatus(const base::Error& err) {
  if (err.ok()) return grpc::Status::OK;
  if (err.Is(ErrResourceExhausted())) return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

// Polls the server contexts of the calls in flight and cancels the call's
// own context once gRPC reports the call cancelled. Polling, because the
// synchronous API offers no notification; a call is removed before its
// handler returns, so the watcher never reads a finished server context.
//
// With no call in flight the watcher sleeps until a call comes. A new call
// is looked at within kCancelPoll; each look that finds every call still
// going doubles the wait for the next, up to kCancelPollMax, so an idle
// agent and one that only holds long streams (a user interface's activity
// monitor) do not wake many times a second.
//
// Every call registers on entry and leaves on return, from many threads at
// once: the calls are spread over shards, each with its own lock, so that
// handlers of different calls do not queue behind one lock or behind the
// watcher's scan. A call takes the watcher's own lock only when the watcher
// is in a long sleep.
class GrpcAdapter::Watcher {
 public:
  Watcher() : thread_([this] { Run(); }) {}
  ~Watcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  uint64_t Add(grpc::ServerContext* sc, const base::Context& done) {
    uint64_t id = next_id_.fetch_add(1);
    Shard& shard = shards_[id % kShards];
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      shard.calls.emplace(id, Entry{sc, done});
    }
    // Counted before the look at the watcher's sleep, which the watcher
    // announces before it counts: one of the two sees the other.
    in_flight_.fetch_add(1);
    if (long_sleep_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      added_ = true;
      cv_.notify_one();
    }
    return id;
  }
  void Remove(uint64_t id) {
    Shard& shard = shards_[id % kShards];
    std::lock_guard<std::mutex> lock(shard.mu);
    if (shard.calls.erase(id) > 0) in_flight_.fetch_sub(1);
  }

 private:
  static constexpr size_t kShards = 16;

  struct Entry {
    grpc::ServerContext* sc;
    base::Context done;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> calls;
  };

  // Sleeps until the next look is due: returns false when stopping.
  bool Sleep(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    long_sleep_.store(true);
    // A call that came since the last look (and perhaps saw no long sleep
    // to end) is looked at soon.
    if (next_id_.load() != next_unseen_) wait = kCancelPoll;
    const auto woken = [this] { return stop_ || added_; };
    if (in_flight_.load() == 0) {
      cv_.wait(lock, woken);
    } else {
      if (wait <= kCancelPoll) long_sleep_.store(false);
      cv_.wait_for(lock, wait, woken);
    }
    long_sleep_.store(false);
    added_ = false;
    return !stop_;
  }

  void Run() {
    std::vector<base::Context> ended;
    std::chrono::milliseconds wait = kCancelPoll;
    while (Sleep(wait)) {
      const uint64_t upto = next_id_.load();
      const bool any_new = upto != next_unseen_;
      for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mu);
        for (auto it = shard.calls.begin(); it != shard.calls.end();) {
          if (it->second.sc->IsCancelled()) {
            ended.push_back(it->second.done);
            it = shard.calls.erase(it);
            in_flight_.fetch_sub(1);
          } else {
            ++it;
          }
        }
      }
      next_unseen_ = upto;
      // Outside the locks: cancellation callbacks of the implementation may
      // take their own locks.
      for (auto& done : ended) done.Cancel();
      wait = any_new || !ended.empty() ? kCancelPoll : std::min(wait * 2, kCancelPollMax);
      ended.clear();
    }
  }

  std::atomic<uint64_t> next_id_{1};
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> in_flight_{0};
  // Set while the watcher sleeps longer than kCancelPoll (or until a call
  // comes): a new call then wakes it.
  std::atomic<bool> long_sleep_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  bool added_ = false;  // guarded by mu_
  // Watcher thread only: the first id no look has seen yet.
  uint64_t next_unseen_ = 1;
  std::thread thread_;
};

// One call in flight: its RequestContext, watched for the call's end while
// the handler runs; the context is cancelled when the handler returns.
class GrpcAdapter::Call {
 public:
  Call(Watcher& watcher, grpc::ServerContext* sc)
      : watcher_(watcher),
        ctx_(CallerIdentity(*sc)),
        id_(watcher.Add(sc, ctx_.Done())),
        // The implementation may end the call itself (a stream client that
        // fell too far behind): that also ends a write blocked on it.
        cancel_hook_(ctx_.Done().OnCancel([sc] { sc->TryCancel(); })) {}
  ~Call() {
    watcher_.Remove(id_);
    ctx_.Done().RemoveOnCancel(cancel_hook_);
    ctx_.Done().Cancel();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const RequestContext& Context() const { return ctx_; }

 private:
  Watcher& watcher_;
  const RequestContext ctx_;
  const uint64_t id_;
  const uint64_t cancel_hook_;
};

namespace {

// The stream object handed to a streaming operation: Send writes one
// response to the call's writer. gRPC writers take one write at a time, so
// concurrent Sends are serialised here.
template <typename Stream>
class GrpcStream final : public Stream {
 public:
  using Response = typename Stream::ResponseType;

  GrpcStream(const RequestContext& ctx, grpc::ServerWriter<Response>* writer)
      : ctx_(ctx), writer_(writer) {}

  const RequestContext& Context() const override { return ctx_; }
  base::Error Send(const Response& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!writer_->Write(msg)) return ErrStreamClosed();
    return {};
  }

 private:
  static const base::Error& ErrStreamClosed() {
    static const base::Error err = base::Error::Wrap("stream closed", base::ErrClosed());
    return err;
  }

  const RequestContext& ctx_;
  grpc::ServerWriter<Response>* const writer_;
  std::mutex mu_;
};

}  // namespace

GrpcAdapter::GrpcAdapter(TavroAgentServer* impl)
    : impl_(impl), watcher_(std::make_unique<Watcher>()) {}

GrpcAdapter::~GrpcAdapter() = default;

#define TAVRO_AGENT_ADAPT_UNARY(name, Req, Resp)                                            \
  grpc::Status GrpcAdapter::name(grpc::ServerContext* sc, const Req* request, Resp* response) { \
    Call call(*watcher_, sc);                                                               \
    return ToStatus(impl_->name(call.Context(), *request, response));                      \
  }
#define TAVRO_AGENT_ADAPT_STREAM(name, Req, Resp)                                  \
  grpc::Status GrpcAdapter::name(grpc::ServerContext* sc, const Req* request,      \
                                 grpc::ServerWriter<Resp>* writer) {               \
    Call call(*watcher_, sc);                                                      \
    GrpcStream<TavroAgent_##name##Server> stream(call.Context(), writer);          \
    return ToStatus(impl_->name(*request, stream));                                \
  }
TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_ADAPT_UNARY, TAVRO_AGENT_ADAPT_STREAM)
#undef TAVRO_AGENT_ADAPT_UNARY
#undef TAVRO_AGENT_ADAPT_STREAM

std::unique_ptr<GrpcAdapter> RegisterTavroAgentServer(grpc::ServerBuilder& builder,
                                                      TavroAgentServer* impl) {
  auto adapter = std::make_unique<GrpcAdapter>(impl);
  builder.RegisterService(adapter.get());
  return adapter;
}

}  // namespace tavro::services
