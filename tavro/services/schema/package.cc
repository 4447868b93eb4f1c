#include "tavro/services/schema/package.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/random.h"
#include "tavro/services/schema/registry.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::services {
namespace {

struct State {
  std::atomic<bool> ready{false};
  std::string acl_local_id;
  std::unique_ptr<TypeRegistry> types;
  std::vector<Permission> permissions_all;
};

State& S() {
  static State state;
  return state;
}

const State& Ready() {
  const State& s = S();
  if (!s.ready.load(std::memory_order_acquire)) {
    std::fputs("services: InitPackage must run before the package values are used\n", stderr);
    std::abort();
  }
  return s;
}


}  // namespace

base::Result<std::string> RandString(size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  uint8_t buf[64];
  while (out.size() < n) {
    TAVRO_RETURN_IF_ERROR(base::RandomBytes(buf, sizeof buf));
    for (uint8_t b : buf) {
      // 248 is the largest multiple of 62 that fits a byte: bytes above it
      // are dropped so that every character is equally likely.
      if (b >= 248) continue;
      out += kLetters[b % kLetters.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

base::Error InitPackage() {
  State& s = S();
  if (s.ready.load(std::memory_order_acquire)) {
    return base::Error::New("services package already initialised");
  }

  // The values, in their order: the identity exists before any internal
  // context (RequestContext::Local) can stand for it.
  auto id = RandString(32);
  if (!id.ok()) return id.error().Prefix("internal identity");
  s.acl_local_id = std::move(id).value();
  const google::protobuf::FileDescriptor* file = Empty::descriptor()->file();
  s.types = std::make_unique<TypeRegistry>(file);
  s.ready.store(true, std::memory_order_release);

  // Every permission, from the name table.
  s.permissions_all.clear();
  for (const auto& [number, name] : s.types->Tables<Permission>().names) {
    s.permissions_all.push_back(static_cast<Permission>(number));
  }
  // Every registered name has a generated type behind it.
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& name : s.types->MessageNames()) {
    const auto* d = s.types->FindMessage(name);
    if (d == nullptr || factory->GetPrototype(d) == nullptr) {
      s.ready.store(false, std::memory_order_release);
      return base::Errorf("schema type %s not registered", name.c_str());
    }
  }
  // The schema is known under "tavro.proto", with the service.
  const auto* registered =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(kSchemaFile));
  if (registered != file || registered->FindServiceByName("TavroAgent") == nullptr) {
    s.ready.store(false, std::memory_order_release);
    return base::Error::New("schema tavro.proto not registered");
  }
  return {};
}

bool PackageInitialised() { return S().ready.load(std::memory_order_acquire); }

const std::string& AclLocalId() { return Ready().acl_local_id; }

const std::vector<Permission>& PermissionsAll() { return Ready().permissions_all; }

const TypeRegistry& Types() { return *Ready().types; }

}  // namespace tavro::services
