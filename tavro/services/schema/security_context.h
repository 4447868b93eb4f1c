// What a caller may do: its identity and the permission set in force for it.
//
// The access control makes one from the RequestContext of a call
// (request_context.h): the caller's identity with the set stored for it, or
// for "*" when it has none. A context for which RequestContext::Internal()
// holds, which only this process can make, gets AclLocalSecurityContext()
// instead; a network caller whose certificate happens to name the internal
// identity gets no more rights than any other caller with that name.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "tavro/services/schema/schema.h"

namespace tavro::services {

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

// A new security context of the internal identity, with an empty set; it
// passes every check.
SecurityContext AclLocalSecurityContext();

}  // namespace tavro::services
