/*
 * Decides whether a caller holds the permissions a call wants. Both overloads of Check hand their
 * list to one loop, and Assert turns the answer into an error.
 */
#include "tavro/services/schema/security_context.h"

#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/package.h"

namespace tavro::services {

template <typename It>
bool SecurityContext::CheckRange(It begin, It end) const {
  // The flag is tested before the set, so the identity text plays no part. For other callers, an
  // empty list passes.
  if (internal_) return true;
  for (It it = begin; it != end; ++it) {
    if (permissions_.count(*it) == 0) return false;
  }
  return true;
}

bool SecurityContext::Check(std::initializer_list<Permission> wanted) const {
  return CheckRange(wanted.begin(), wanted.end());
}

bool SecurityContext::Check(const std::vector<Permission>& wanted) const {
  return CheckRange(wanted.begin(), wanted.end());
}

base::Error SecurityContext::Assert(std::initializer_list<Permission> wanted) const {
  return Check(wanted) ? base::Error() : ErrAccessDenied();
}

base::Error SecurityContext::Assert(const std::vector<Permission>& wanted) const {
  return Check(wanted) ? base::Error() : ErrAccessDenied();
}

SecurityContext AclLocalSecurityContext() {
  SecurityContext sc(AclLocalId(), {});
  sc.internal_ = true;
  return sc;
}

}  // namespace tavro::services
