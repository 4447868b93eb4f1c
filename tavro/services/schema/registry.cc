/*
 * Walks a protobuf file descriptor once, in the constructor, and keeps lookup tables of its
 * messages, map entries and enumerations. AddMessage records messages depth first, a parent before
 * its nested types. Enumerations are gathered in a separate pass, top-level ones first, and then
 * turned into tables. The finders only read these tables and answer null for an unknown name.
 */
#include "tavro/services/schema/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>

namespace tavro::services {

namespace gpb = google::protobuf;

std::string EnumKey(const gpb::EnumDescriptor* type) {
  std::string parents;
  for (const auto* d = type->containing_type(); d != nullptr; d = d->containing_type()) {
    // The walk goes from the inside out, so each outer name is put in front: State inside
    // ScheduledScanInfo becomes "services.ScheduledScanInfo_State".
    parents.insert(0, d->name() + "_");
  }
  return type->file()->package() + "." + parents + type->name();
}

TypeRegistry::TypeRegistry(const gpb::FileDescriptor* file) {
  for (int i = 0; i < file->message_type_count(); ++i) AddMessage(file->message_type(i));

  std::vector<const gpb::EnumDescriptor*> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  // Nested enumerations follow, by enclosing message in declaration order.
  std::function<void(const gpb::Descriptor*)> nested = [&](const gpb::Descriptor* d) {
    for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) nested(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) nested(file->message_type(i));

  enums_.reserve(enums.size());
  for (const auto* e : enums) {
    EnumTable t;
    t.key = EnumKey(e);
    t.descriptor = e;
    for (int i = 0; i < e->value_count(); ++i) {
      // emplace keeps an existing key: if two members shared a number, the first declared would
      // stay in `names`, while `values` would hold both.
      t.names.emplace(e->value(i)->number(), e->value(i)->name());
      t.values.emplace(e->value(i)->name(), e->value(i)->number());
    }
    // The key is copied before the next line moves `t` away.
    enum_keys_.push_back(t.key);
    enums_.push_back(std::move(t));
  }
}

void TypeRegistry::AddMessage(const gpb::Descriptor* d) {
  message_names_.push_back(d->full_name());
  messages_.emplace(d->full_name(), d);

  // The entry types of the map fields come right after their message, in
  // the order of the field names.
  std::vector<const gpb::FieldDescriptor*> maps;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_map()) maps.push_back(d->field(i));
  }
  std::sort(maps.begin(), maps.end(),
            [](const auto* a, const auto* b) { return a->name() < b->name(); });
  for (const auto* f : maps) {
    const gpb::Descriptor* entry = f->message_type();
    map_entries_.push_back(MapEntryInfo{entry->full_name(), entry->map_key()->type(),
                                        entry->map_value()->type()});
    // Map entries can be found by FindMessage but are left out of message_names_.
    messages_.emplace(entry->full_name(), entry);
  }

  for (int i = 0; i < d->nested_type_count(); ++i) {
    // Protobuf lists the entry type of a map field among the nested types, so without this test it
    // would be registered again as an ordinary message.
    if (!d->nested_type(i)->options().map_entry()) AddMessage(d->nested_type(i));
  }
}

const gpb::Descriptor* TypeRegistry::FindMessage(std::string_view full_name) const {
  auto it = messages_.find(full_name);
  return it == messages_.end() ? nullptr : it->second;
}

std::unique_ptr<gpb::Message> TypeRegistry::NewMessage(std::string_view full_name) const {
  const gpb::Descriptor* d = FindMessage(full_name);
  if (d == nullptr) return nullptr;
  const gpb::Message* prototype = gpb::MessageFactory::generated_factory()->GetPrototype(d);
  if (prototype == nullptr) return nullptr;
  // The factory keeps the prototype; New() makes a separate object that the caller owns.
  return std::unique_ptr<gpb::Message>(prototype->New());
}

const EnumTable* TypeRegistry::FindEnum(std::string_view key) const {
  for (const auto& t : enums_) {
    if (t.key == key) return &t;
  }
  return nullptr;
}

// Tables<E>() dereferences this result unchecked, so E must belong to the file the registry was
// built from.
const EnumTable* TypeRegistry::FindEnum(const gpb::EnumDescriptor* type) const {
  for (const auto& t : enums_) {
    if (t.descriptor == type) return &t;
  }
  return nullptr;
}

}  // namespace tavro::services
