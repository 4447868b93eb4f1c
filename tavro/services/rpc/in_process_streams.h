// Stream objects for callers inside the process, which call a streaming
// operation of the implementation directly instead of through the RPC
// server: the scheduled-scan task (ScanStart), the cloud client's scan
// resumption (ScanResume) and its policy application (ListScheduledScans).
//
//   FuncStream<TavroAgent_ScanStartServer> s(RequestContext::Local(),
//       [&](const ScanEvent& ev) { Record(ev); return base::Error(); });
//   base::Error err = impl.ScanStart(scan, s);
//
// Both kinds are safe to Send to from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::services {

// Send hands each message to a function; its error stops the operation.
template <typename Stream>
class FuncStream final : public Stream {
 public:
  using Response = typename Stream::ResponseType;
  using SendFn = std::function<base::Error(const Response&)>;

  FuncStream(RequestContext ctx, SendFn fn) : ctx_(std::move(ctx)), fn_(std::move(fn)) {}

  const RequestContext& Context() const override { return ctx_; }
  base::Error Send(const Response& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    return fn_(msg);
  }

 private:
  const RequestContext ctx_;
  std::mutex mu_;
  const SendFn fn_;
};

// Send keeps a copy of each message. With a limit, it takes that many and
// answers every later Send with ErrStreamFull(), keeping nothing more: the
// consumer that wants only the first few stops the operation that way.
template <typename Stream>
class CollectingStream final : public Stream {
 public:
  using Response = typename Stream::ResponseType;

  explicit CollectingStream(RequestContext ctx,
                            size_t limit = std::numeric_limits<size_t>::max())
      : ctx_(std::move(ctx)), limit_(limit) {}

  const RequestContext& Context() const override { return ctx_; }
  base::Error Send(const Response& msg) override;

  // The messages taken so far, in the order of their Send.
  std::vector<Response> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // The number of Send calls refused because the limit was reached.
  size_t Refused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  const RequestContext ctx_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::vector<Response> messages_;
  size_t refused_ = 0;
};

// "stream full": a CollectingStream has taken as many messages as it wants.
const base::Error& ErrStreamFull();

template <typename Stream>
base::Error CollectingStream<Stream>::Send(const Response& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  if (messages_.size() >= limit_) {
    ++refused_;
    return ErrStreamFull();
  }
  messages_.push_back(msg);
  return {};
}

}  // namespace tavro::services
