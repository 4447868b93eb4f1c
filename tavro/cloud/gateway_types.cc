/*
 * Builds the process-wide values that depend on the gateway schema, and the fixed errors and
 * filter key beside them. Each sits in a function-local static, which C++ initializes once even
 * when threads race, so the accessors also work before InitGatewayPackage. That function checks
 * the schema and then touches the accessors, so that construction happens at start and not during
 * a later call.
 */
#include "tavro/cloud/gateway_types.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace tavro::cloud {
namespace gpb = google::protobuf;

namespace {

// HashSeedKey uses this only if it decodes to exactly 32 bytes, so it must stay at 64 hex digits.
constexpr const char* kHashSeedHex = "93C1E7A45B28F6D0C3E9A71B54F82D6E0B7C39A1E5F48D26C0A93B7E15D4F862";

const gpb::FileDescriptor* SchemaFile() {
  // Touching a generated type makes sure its file is in the pool.
  (void)gw::RegisterRequest::descriptor();
  return gpb::DescriptorPool::generated_pool()->FindFileByName(kGatewaySchemaFile);
}

}  // namespace

// The outcome is computed once and kept for the life of the process, so a failure is not retried.
// The null check comes before GatewayTypes because the registry is built from the same descriptor.
base::Error InitGatewayPackage() {
  static const base::Error result = [] {
    const gpb::FileDescriptor* file = SchemaFile();
    if (file == nullptr) return base::Errorf("gateway schema %s is not registered", kGatewaySchemaFile);
    if (file->package() != kGatewayPackage || file->FindServiceByName("AgentService") == nullptr) {
      return base::Errorf("gateway schema %s lacks the service", kGatewaySchemaFile);
    }
    (void)GatewayTypes();
    (void)ErrInvalidArguments();
    (void)ErrInvalidState();
    (void)ErrInvalidParamCount();
    (void)ErrInvalidWorkType();
    (void)HashSeedKey();
    return base::Error();
  }();
  return result;
}

const services::TypeRegistry& GatewayTypes() {
  // Allocated and never deleted, so references to it stay valid even while other statics are being
  // destroyed at exit.
  static const services::TypeRegistry* registry = new services::TypeRegistry(SchemaFile());
  return *registry;
}

std::string EnumText(const gpb::EnumDescriptor* type, int number) {
  const gpb::EnumValueDescriptor* v = type->FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

const base::Error& ErrInvalidArguments() {
  static const base::Error e = base::Error::New("invalid arguments");
  return e;
}
const base::Error& ErrInvalidState() {
  static const base::Error e = base::Error::New("invalid state");
  return e;
}
const base::Error& ErrInvalidParamCount() {
  static const base::Error e = base::Error::New("invalid param count");
  return e;
}
const base::Error& ErrInvalidWorkType() {
  static const base::Error e = base::Error::New("unknown work type");
  return e;
}

const std::array<uint8_t, 32>& HashSeedKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    std::optional<std::string> bytes = base::HexDecode(kHashSeedHex);
    // The size check keeps the copy from running past the end of the fixed array.
    if (bytes && bytes->size() == k.size()) std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
  }();
  return key;
}

}  // namespace tavro::cloud
