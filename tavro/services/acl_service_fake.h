// An in-memory AclService for tests of its users: the same identity rules
// as the real one, nothing stored.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tavro/services/acl_service.h"

namespace tavro::services {

// One mutex guards the map for lookups and changes alike, so the fake can be shared between
// threads.
class FakeAclService : public AclService {
 public:
  SecurityContext FromContext(const RequestContext& ctx) const override {
    if (ctx.Internal()) return AclLocalSecurityContext();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(ctx.Identity());
    // Only a missing entry leads to "*"; an own entry that is empty is found and ends the search.
    if (it == map_.end()) it = map_.find(kAnyIdentity);
    // The context keeps the caller's own identity, also when its set comes from "*".
    if (it == map_.end()) return SecurityContext(ctx.Identity(), {});
    return SecurityContext(ctx.Identity(), it->second);
  }
  void SetPermissions(const RequestContext& ctx, const std::vector<Permission>& permissions) override {
    std::set<Permission> set;
    for (Permission p : permissions) {
      if (IsPermission(p)) set.insert(p);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the whole set, and creates the entry even when the set is empty.
    map_[ctx.Identity()] = std::move(set);
  }
  void Revoke(const RequestContext& ctx, Permission permission) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing the last permission leaves the empty entry in place, so the identity does not fall
    // back to "*".
    if (auto it = map_.find(ctx.Identity()); it != map_.end()) it->second.erase(permission);
  }
  void AddPermission(const RequestContext& ctx, Permission permission) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Uses find() because operator[] would create an entry.
    if (auto it = map_.find(ctx.Identity()); it != map_.end() && IsPermission(permission)) {
      it->second.insert(permission);
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<Permission>> map_;
};

}  // namespace tavro::services
