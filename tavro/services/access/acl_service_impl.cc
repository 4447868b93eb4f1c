#include "tavro/services/access/acl_service_impl.h"

#include <cstdint>
#include <utility>

#include "base/strings.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/storage/record.h"
#include "tavro/storage/storage.h"

namespace tavro::services {
namespace {

constexpr std::string_view kIdentities = "Identities";

// The permissions of one identity's array; an element that is not a whole
// number makes the whole array unreadable.
base::Error DecodePermissions(const nlohmann::json& value, std::set<Permission>* out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return storage::TypeMismatch(value, "permission list");
  for (const nlohmann::json& e : value) {
    if (!e.is_number_integer()) return storage::TypeMismatch(e, "permission");
    // Numbers past int64 are no permission either.
    if (e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    const int64_t n = e.get<int64_t>();
    if (IsPermission(n)) out->insert(static_cast<Permission>(n));
  }
  return {};
}

}  // namespace

std::string EncodeAclState(const AclIdentityMap& identities) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key(kIdentities);
  w.BeginObject();
  for (const auto& [id, perms] : identities) {
    w.Key(id);
    w.BeginArray();
    for (Permission p : perms) w.Int(p);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

base::Error DecodeAclState(std::string_view text, AclIdentityMap* out) {
  auto doc = storage::ParseFirstJsonValue(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return storage::TypeMismatch(*doc, "acl state");
  auto it = doc->find(kIdentities);
  if (it == doc->end() || it->is_null()) return {};
  if (!it->is_object()) return storage::TypeMismatch(*it, "acl identities");
  base::Error first;
  for (const auto& [id, value] : it->items()) {
    std::set<Permission> perms;
    if (base::Error err = DecodePermissions(value, &perms)) {
      if (!first) first = err.Prefix("identity " + base::Quote(id));
      continue;
    }
    (*out)[id] = std::move(perms);
  }
  return first;
}

void AclRecord::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("l");
  w.String(l);
  w.EndObject();
}

base::Error AclRecord::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "acl record");
  if (auto it = j.find("l"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, l));
  return {};
}

base::Result<std::string> SealAclState(const AclIdentityMap& identities) {
  auto sealed = DeviceEncrypt(EncodeAclState(identities));
  if (!sealed.ok()) return sealed.error();
  return base::HexEncode(*sealed);
}

base::Error OpenAclState(std::string_view sealed_hex, AclIdentityMap* out) {
  if (sealed_hex.empty()) return {};
  auto sealed = base::HexDecode(sealed_hex);
  if (!sealed) return base::Error::New("acl state is not hexadecimal text");
  auto plain = DeviceDecrypt(*sealed);
  if (!plain.ok()) return plain.error();
  // Too short to hold a nonce: nothing to parse, which the parser refuses.
  return DecodeAclState(plain->value_or(std::string()), out);
}

base::Error ReadAclRecord(const nlohmann::json& doc, AclIdentityMap* out) {
  AclRecord record;
  TAVRO_RETURN_IF_ERROR(record.FromJson(doc));
  return OpenAclState(record.l, out);
}

class AclServiceImpl::ReadGuard {
 public:
  explicit ReadGuard(const AclServiceImpl& acl) : acl_(acl) { acl_.readers_.fetch_add(1); }
  ~ReadGuard() { acl_.readers_.fetch_sub(1); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  // Valid while the guard lives.
  const AclIdentityMap& Map() const { return *acl_.map_.load(); }

 private:
  const AclServiceImpl& acl_;
};

AclServiceImpl::AclServiceImpl(storage::Storage* store, log::Logger logger, AclIdentityMap initial)
    : store_(store), logger_(std::move(logger)), current_(std::make_unique<const AclIdentityMap>(std::move(initial))) {
  map_.store(current_.get());
}

AclIdentityMap AclServiceImpl::Identities() const {
  ReadGuard read(*this);
  return read.Map();
}

SecurityContext AclServiceImpl::FromContext(const RequestContext& ctx) const {
  if (ctx.Internal()) return AclLocalSecurityContext();
  ReadGuard read(*this);
  const AclIdentityMap& map = read.Map();
  auto it = map.find(ctx.Identity());
  if (it == map.end()) it = map.find(std::string_view(kAnyIdentity));
  if (it == map.end()) return SecurityContext(ctx.Identity(), {});
  // The context gets its own copy of the set: later changes leave it be.
  return SecurityContext(ctx.Identity(), it->second);
}

void AclServiceImpl::SetPermissions(const RequestContext& ctx, const std::vector<Permission>& permissions) {
  std::set<Permission> set;
  for (Permission p : permissions) {
    if (IsPermission(p)) set.insert(p);
  }
  Change(ctx, [&set](AclIdentityMap& map, const std::string& id) {
    map[id] = set;
    return true;
  });
}

void AclServiceImpl::Revoke(const RequestContext& ctx, Permission permission) {
  Change(ctx, [permission](AclIdentityMap& map, const std::string& id) {
    auto it = map.find(id);
    return it != map.end() && it->second.erase(permission) > 0;
  });
}

void AclServiceImpl::AddPermission(const RequestContext& ctx, Permission permission) {
  if (!IsPermission(permission)) return;
  Change(ctx, [permission](AclIdentityMap& map, const std::string& id) {
    auto it = map.find(id);
    return it != map.end() && it->second.insert(permission).second;
  });
}

void AclServiceImpl::Change(const RequestContext& ctx,
                            const std::function<bool(AclIdentityMap&, const std::string&)>& edit) {
  if (ctx.Internal()) return;
  std::lock_guard<std::mutex> lock(change_mu_);
  // Lookups may be reading the published map: the change goes into a copy,
  // which replaces it whole.
  auto next = std::make_unique<AclIdentityMap>(*current_);
  if (!edit(*next, ctx.Identity())) return;
  map_.store(next.get());
  retired_.push_back(std::move(current_));
  current_ = std::move(next);
  // A lookup that could still hold a replaced map counted itself before it
  // loaded the pointer, and so before the store above; once none is in
  // flight, no one can reach the replaced maps any more. Under constant
  // lookups they wait for a later change.
  if (readers_.load() == 0) retired_.clear();
  Save(*current_);
}

void AclServiceImpl::Save(const AclIdentityMap& identities) const {
  auto sealed = SealAclState(identities);
  if (!sealed.ok()) {
    logger_.Error("failed to serialize acl state", {sealed.error()});
    return;
  }
  if (base::Error err = store_->Save(storage::StoreType::kSvccfg, kAclRecordKey, AclRecord{*sealed})) {
    logger_.Error("failed to flush permissions", {err});
  }
}

base::Result<std::unique_ptr<AclService>> NewAclService(storage::Storage* store, log::Logger logger) {
  if (store == nullptr) return base::Error::New("access control: no record store");
  // The record is taken as JSON first, so that a store that cannot be read
  // is told apart from a record that cannot be decoded: only the first
  // stops the agent.
  nlohmann::json doc;
  auto found = store->GetJson(storage::StoreType::kSvccfg, kAclRecordKey, [&doc](const nlohmann::json& j) {
    doc = j;
    return base::Error();
  });
  base::Error undecodable;
  if (!found.ok()) {
    if (found.error().Errno() != 0) return found.error();
    undecodable = found.error();
  }
  AclIdentityMap identities;
  if (!undecodable && *found) undecodable = ReadAclRecord(doc, &identities);
  if (undecodable) logger.Warn("failed to read acl state", {undecodable});
  return std::unique_ptr<AclService>(new AclServiceImpl(store, std::move(logger), std::move(identities)));
}

}  // namespace tavro::services
