// The agent's access control: the identity map in memory, published as an
// immutable snapshot that lookups read without a lock, and its stored form.
//
// Stored form: record "acs" of area svccfg, {"l": <lower-case hexadecimal
// text of the device-encrypted state>}. The state before encryption:
//
//   {"Identities": {"*": [0, 1, 2, 4], "console": []}}
//
// one member per identity in ascending order of the identity, each the
// array of the permission numbers it holds; an identity holding nothing
// has an empty array and does not fall back to "*".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/log/logger.h"
#include "tavro/services/acl_service.h"

namespace tavro::storage {
class Storage;
}  // namespace tavro::storage

namespace tavro::services {

// Identity → the permissions it holds.
using AclIdentityMap = std::map<std::string, std::set<Permission>, std::less<>>;

// The state as JSON text.
std::string EncodeAclState(const AclIdentityMap& identities);
// Reads the state's JSON text into `out`. Numbers that are no Permission
// are dropped without an error. An identity whose value is not an array of
// whole numbers is left out and makes the result an error; every other
// identity is still read. Text that is not a JSON object of that shape
// reads nothing.
base::Error DecodeAclState(std::string_view text, AclIdentityMap* out);

// The record as the store keeps it.
struct AclRecord {
  std::string l;

  void ToJson(base::JsonWriter& w) const;
  base::Error FromJson(const nlohmann::json& j);
};

// The state sealed with the device key, as the record's text.
base::Result<std::string> SealAclState(const AclIdentityMap& identities);
// The identities of a record's text: an empty text is an empty map; text
// that is not hexadecimal, does not open with the device key or does not
// parse is an error with what could be read in `out`.
base::Error OpenAclState(std::string_view sealed_hex, AclIdentityMap* out);

// The identities of the stored record's JSON document, as the service
// loads them: what OpenAclState reads from its text, or an error for a
// document that is no such record.
base::Error ReadAclRecord(const nlohmann::json& doc, AclIdentityMap* out);

class AclServiceImpl final : public AclService {
 public:
  // `store` must outlive the service.
  AclServiceImpl(storage::Storage* store, log::Logger logger, AclIdentityMap initial);

  SecurityContext FromContext(const RequestContext& ctx) const override;
  void SetPermissions(const RequestContext& ctx, const std::vector<Permission>& permissions) override;
  void Revoke(const RequestContext& ctx, Permission permission) override;
  void AddPermission(const RequestContext& ctx, Permission permission) override;

  // A copy of the identity map in force.
  AclIdentityMap Identities() const;

 private:
  // Marks a lookup in flight for as long as it lives; see Change.
  class ReadGuard;

  // Applies `edit` to a copy of the map under the change lock; when it
  // reports a change, publishes the copy and saves it. The internal
  // identity is never given an entry: it passes every check and is not
  // stored.
  void Change(const RequestContext& ctx, const std::function<bool(AclIdentityMap&, const std::string&)>& edit);
  void Save(const AclIdentityMap& identities) const;

  storage::Storage* const store_;
  const log::Logger logger_;

  // Lookups read the published map without a lock: they count themselves
  // in `readers_`, load `map_` and copy what they need. A change publishes
  // a new map and keeps the one it replaced until it sees no lookup in
  // flight, so no lookup ever reads a freed map.
  std::atomic<const AclIdentityMap*> map_;
  mutable std::atomic<int64_t> readers_{0};

  std::mutex change_mu_;  // serializes changes and their saves
  // Guarded by change_mu_: the published map's owner, and the maps
  // replaced while lookups were in flight.
  std::unique_ptr<const AclIdentityMap> current_;
  std::vector<std::unique_ptr<const AclIdentityMap>> retired_;
};

}  // namespace tavro::services
