// Who is calling an operation of the local service, and with which rights.
//
// A call arrives either from the network, with the gRPC server context of
// the call, or from inside the process (the task scheduler, the supervisor,
// the cloud client) with the internal context. The internal context is a
// marker that only this process can make: it carries no certificate, and a
// network caller whose certificate happens to name the internal identity
// gets no more rights than any other caller with that name.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tavro/services/schema.h"

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace tavro::services {

// The context of one call as the access control reads it.
class CallContext {
 public:
  // No peer at all; the access control treats it as the identity "*".
  CallContext() = default;
  // A call received by the RPC server; `server` must outlive this value.
  explicit CallContext(const grpc::ServerContextBase* server) : server_(server) {}

  // The server context of a network call, null otherwise.
  const grpc::ServerContextBase* Server() const { return server_; }
  // True only for the context returned by AclLocalContext().
  bool Internal() const { return internal_; }

 private:
  friend const CallContext& AclLocalContext();
  struct InternalTag {};
  explicit CallContext(InternalTag) : internal_(true) {}

  const grpc::ServerContextBase* server_ = nullptr;
  bool internal_ = false;
};

// A caller's identity and permission set.
class SecurityContext {
 public:
  SecurityContext() = default;
  SecurityContext(std::string identity, std::set<Permission> permissions)
      : identity_(std::move(identity)), permissions_(std::move(permissions)) {}

  const std::string& Identity() const { return identity_; }
  const std::set<Permission>& Permissions() const { return permissions_; }
  // True for the agent's own in-process identity.
  bool Internal() const { return internal_; }

  // True when the context is internal, whatever its set, or when every
  // listed permission is in the set.
  bool Check(std::initializer_list<Permission> wanted) const;
  bool Check(const std::vector<Permission>& wanted) const;
  // Check, as an error: nil, or ErrAccessDenied().
  base::Error Assert(std::initializer_list<Permission> wanted) const;
  base::Error Assert(const std::vector<Permission>& wanted) const;

 private:
  friend SecurityContext AclLocalSecurityContext();
  template <typename It>
  bool CheckRange(It begin, It end) const;

  std::string identity_;
  std::set<Permission> permissions_;
  bool internal_ = false;
};

// The internal call context handed to in-process callers of the service.
const CallContext& AclLocalContext();

// A new security context of the internal identity, with an empty set; it
// passes every check.
SecurityContext AclLocalSecurityContext();

}  // namespace tavro::services
