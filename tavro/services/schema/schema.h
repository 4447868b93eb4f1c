// The local schema's generated types, brought into tavro::services, with the
// few helpers every user of them needs: the text of an enumeration value,
// the reverse lookup by name, index paths and the one-line text form.
//
// The generated code lives in the namespace of the schema's package
// (::services); tavro::services sees all of it, so `services::ScanEvent` and
// `services::ScanType` read the same from anywhere in tavro. Field accessors
// are the generated ones, which are all lower case: `quarantinettl()`,
// `set_candisinfect()`.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

using namespace ::services;  // NOLINT: the schema's types are this package's vocabulary

// The file name under which the schema's descriptor is registered.
inline constexpr std::string_view kSchemaFile = "tavro.proto";
// The full name of the local service.
inline constexpr std::string_view kServiceName = "services.TavroAgent";

// The member name of `value`, or its decimal number when no member of the
// enumeration has that number ("7", "-1"). Never fails.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value);

template <typename E>
std::string EnumText(E value) {
  static_assert(google::protobuf::is_proto_enum<E>::value, "a schema enumeration");
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number of the member called `name` (exact, case-sensitive), or nullopt.
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name);

template <typename E>
std::optional<E> EnumFromName(std::string_view name) {
  static_assert(google::protobuf::is_proto_enum<E>::value, "a schema enumeration");
  auto n = EnumNumber(google::protobuf::GetEnumDescriptor<E>(), name);
  if (!n) return std::nullopt;
  return static_cast<E>(*n);
}

// Position of a message or enumeration in the schema: for a top-level type
// its index among the top-level types of its kind; for a nested one the
// parent's path followed by its index among the parent's nested types of
// its kind (`ScanCreateRequest.Options` is {8, 0}).
std::vector<int> IndexPath(const google::protobuf::Descriptor* type);
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* type);

// The compact one-line text form, for logs and diagnostics: enumeration
// values by member name, or by number for a value without a member.
std::string TextForm(const google::protobuf::Message& msg);

}  // namespace tavro::services
