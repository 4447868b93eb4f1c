#include "tavro/services/schema/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <map>
#include <vector>

#include "base/strings.h"
#include "tavro/services/schema/utf8.h"

namespace tavro::services {
namespace {

namespace gpb = google::protobuf;

std::string FindBadWireString(const gpb::UnknownFieldSet& set, const gpb::Descriptor* type,
                              const std::string& prefix, int depth);

// The same for one map entry of the map field `name`; the path names the
// entry by its key, as CheckUtf8 does.
std::string FindBadMapEntry(const gpb::UnknownFieldSet& entry, const gpb::Descriptor* type,
                            const std::string& name) {
  const gpb::FieldDescriptor* kf = type->map_key();
  const gpb::FieldDescriptor* vf = type->map_value();
  std::string key;
  const std::string* value = nullptr;
  // The last occurrence of each field counts, as in decoding.
  for (int i = 0; i < entry.field_count(); ++i) {
    const gpb::UnknownField& uf = entry.field(i);
    if (uf.number() == 1) {
      if (uf.type() == gpb::UnknownField::TYPE_LENGTH_DELIMITED) {
        key = uf.length_delimited();
      } else if (uf.type() == gpb::UnknownField::TYPE_VARINT) {
        key = std::to_string(static_cast<int32_t>(uf.varint()));
      }
    } else if (uf.number() == 2 && uf.type() == gpb::UnknownField::TYPE_LENGTH_DELIMITED) {
      value = &uf.length_delimited();
    }
  }
  if (kf->type() == gpb::FieldDescriptor::TYPE_STRING && !base::ValidUtf8(key)) {
    return name + " (a key)";
  }
  if (value != nullptr && vf->type() == gpb::FieldDescriptor::TYPE_STRING && !base::ValidUtf8(*value)) {
    return name + "[" + base::Quote(key) + "]";
  }
  return {};
}

// Looks for a string field with invalid UTF-8 in the raw fields `set` of a
// message of type `type`. Returns its path, or empty.
std::string FindBadWireString(const gpb::UnknownFieldSet& set, const gpb::Descriptor* type,
                              const std::string& prefix, int depth) {
  if (depth > 32) return {};  // deeper than the schema can nest: not ours to judge
  std::map<int, int> seen;    // repeated index per field number
  for (int i = 0; i < set.field_count(); ++i) {
    const gpb::UnknownField& uf = set.field(i);
    const gpb::FieldDescriptor* f = type->FindFieldByNumber(uf.number());
    int index = seen[uf.number()]++;
    if (f == nullptr || uf.type() != gpb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
    std::string name = prefix + f->name();
    if (f->is_map()) {
      gpb::UnknownFieldSet entry;
      if (!entry.ParseFromString(uf.length_delimited())) continue;
      std::string bad = FindBadMapEntry(entry, f->message_type(), name);
      if (!bad.empty()) return bad;
      continue;
    }
    if (f->is_repeated()) name += "[" + std::to_string(index) + "]";
    if (f->type() == gpb::FieldDescriptor::TYPE_STRING) {
      if (!base::ValidUtf8(uf.length_delimited())) return name;
    } else if (f->type() == gpb::FieldDescriptor::TYPE_MESSAGE) {
      gpb::UnknownFieldSet nested;
      if (!nested.ParseFromString(uf.length_delimited())) continue;
      std::string bad = FindBadWireString(nested, f->message_type(),
                                          name + ".", depth + 1);
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

// True when a field the schema declares arrived with another wire type.
// The library keeps such bytes as an unknown field; for us they are a
// malformed message.
bool MisplacedKnownField(const gpb::Message& m) {
  const gpb::Reflection* r = m.GetReflection();
  const gpb::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (m.GetDescriptor()->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  }
  std::vector<const gpb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const gpb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gpb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (MisplacedKnownField(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (MisplacedKnownField(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> Encode(const gpb::Message& msg, bool deterministic) {
  TAVRO_RETURN_IF_ERROR(CheckUtf8(msg));
  std::string out;
  {
    gpb::io::StringOutputStream stream(&out);
    gpb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(deterministic);
    if (!msg.SerializeToCodedStream(&coded)) {
      return base::Errorf("cannot encode %s message", msg.GetTypeName().c_str());
    }
  }
  return out;
}

base::Error Decode(std::string_view bytes, gpb::Message* msg) {
  msg->Clear();
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return base::Errorf("%s message too large", msg->GetTypeName().c_str());
  }
  if (msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    if (!MisplacedKnownField(*msg)) return {};
    return base::Errorf("malformed %s message", msg->GetTypeName().c_str());
  }
  gpb::UnknownFieldSet raw;
  if (raw.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    std::string bad = FindBadWireString(raw, msg->GetDescriptor(), "", 0);
    if (!bad.empty()) return InvalidUtf8Field(bad, msg->GetTypeName());
  }
  return base::Errorf("malformed %s message", msg->GetTypeName().c_str());
}

}  // namespace tavro::services
