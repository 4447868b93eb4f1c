// The context of one call of the local service, as the implementation sees
// it: who is calling, whether the call comes from inside the process, and a
// cancellation context that ends when the call ends.
//
// The RPC adapter makes one per network call, with the identity taken from
// the TLS handshake; in-process callers (the task scheduler, the supervisor,
// the cloud client) use Local(), which only this process can make. A network
// caller is never internal, whatever its certificate names.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavro::services {

// The identity of a caller without a verified client certificate.
inline constexpr const char* kAnyIdentity = "*";

class RequestContext {
 public:
  // A caller without identity ("*"), never cancelled unless `done` is.
  RequestContext() : RequestContext(kAnyIdentity) {}
  explicit RequestContext(std::string identity, base::Context done = base::Context())
      : identity_(std::move(identity)), done_(std::move(done)) {}

  // The agent's own context: internal, with the internal identity
  // (AclLocalId()). `done` lets the in-process caller end the call.
  static RequestContext Local(base::Context done = base::Context());

  // The subject common name of the caller's verified client certificate,
  // "*" without one; the internal identity for Local().
  const std::string& Identity() const { return identity_; }
  // True only for contexts made by Local().
  bool Internal() const { return internal_; }
  // Cancelled when the call ends: the client went away or cancelled, the
  // server stops, or the in-process caller cancelled it.
  const base::Context& Done() const { return done_; }
  // ErrCancelled() once the call has ended, else nil.
  base::Error Err() const { return done_.Err(); }

 private:
  std::string identity_;
  base::Context done_;
  bool internal_ = false;
};

}  // namespace tavro::services
