/*
 * Answers questions about schema types from their protobuf descriptors and keeps no state. Text
 * and number lookups treat a null enumeration type as one without members, whereas the index path
 * of an enumeration needs a real one.
 */
#include "tavro/services/schema/schema.h"

#include <algorithm>

namespace tavro::services {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  if (type != nullptr) {
    if (const auto* v = type->FindValueByNumber(value)) return v->name();
  }
  return std::to_string(value);
}

std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name) {
  if (type == nullptr) return std::nullopt;
  const auto* v = type->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

std::vector<int> IndexPath(const google::protobuf::Descriptor* type) {
  std::vector<int> path;
  // Indices are collected from the innermost type outwards, so ScanCreateRequest.Options gives 0,
  // then 8, and the reverse makes it {8, 0}.
  for (const auto* d = type; d != nullptr; d = d->containing_type()) path.push_back(d->index());
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* type) {
  std::vector<int> path;
  if (type->containing_type() != nullptr) path = IndexPath(type->containing_type());
  path.push_back(type->index());
  return path;
}

std::string TextForm(const google::protobuf::Message& msg) { return msg.ShortDebugString(); }

}  // namespace tavro::services
