// The registry of the schema's names: every message, map entry and
// enumeration under its full name, in registration order, with the name and
// number tables of every enumeration.
//
// Built once by InitPackage (package.h) from the schema's descriptor and
// only read afterwards; Types() before InitPackage is a programming error.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/services/schema/schema.h"

namespace tavro::services {

// Both tables of one enumeration, holding exactly its declared members.
struct EnumTable {
  // Registry key: "services.FeatureType", "services.ActivityEvent_Outcome".
  std::string key;
  const google::protobuf::EnumDescriptor* descriptor = nullptr;
  std::map<int32_t, std::string> names;                  // number -> name
  std::map<std::string, int32_t, std::less<>> values;    // name -> number
};

struct MapEntryInfo {
  std::string name;  // "services.ActivityEvent.DataEntry"
  google::protobuf::FieldDescriptor::Type key_type;
  google::protobuf::FieldDescriptor::Type value_type;
};

class TypeRegistry {
 public:
  // Builds the registry from the schema file `file`.
  explicit TypeRegistry(const google::protobuf::FileDescriptor* file);

  // Messages, top-level and nested, in registration order (46 names).
  const std::vector<std::string>& MessageNames() const { return message_names_; }
  // Map entry types, each after the message holding it, by field name (8).
  const std::vector<MapEntryInfo>& MapEntries() const { return map_entries_; }
  // Enumeration keys in registration order (18).
  const std::vector<std::string>& EnumKeys() const { return enum_keys_; }

  // The message or map entry registered as `full_name`, or null.
  const google::protobuf::Descriptor* FindMessage(std::string_view full_name) const;
  // A new empty message of the type registered as `full_name`, or null.
  std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view full_name) const;
  // The tables of the enumeration registered under `key`, or null.
  const EnumTable* FindEnum(std::string_view key) const;
  const EnumTable* FindEnum(const google::protobuf::EnumDescriptor* type) const;

  template <typename E>
  const EnumTable& Tables() const {
    return *FindEnum(google::protobuf::GetEnumDescriptor<E>());
  }

 private:
  void AddMessage(const google::protobuf::Descriptor* d);

  std::vector<std::string> message_names_;
  std::vector<MapEntryInfo> map_entries_;
  std::vector<std::string> enum_keys_;
  std::map<std::string, const google::protobuf::Descriptor*, std::less<>> messages_;
  std::vector<EnumTable> enums_;
};

// The registry key of an enumeration: "services." then the name, with the
// enclosing message's name and an underscore in front for a nested one.
std::string EnumKey(const google::protobuf::EnumDescriptor* type);

// The process-wide registry built by InitPackage.
const TypeRegistry& Types();

}  // namespace tavro::services
