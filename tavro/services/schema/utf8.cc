/*
 * Walks a protobuf message by reflection to find the first string that is not valid UTF-8, and
 * turns file-system paths into text that passes the same test. CheckUtf8 starts FindBadString with
 * an empty prefix, and each level of nesting extends it, so the path is complete where the bad
 * string is found and travels back unchanged through the recursion. InvalidUtf8Field then wraps
 * the shared ErrInvalidUtf8 value with that path and the type name.
 */
#include "tavro/services/schema/utf8.h"

#include <google/protobuf/descriptor.h>

#include "base/strings.h"

namespace tavro::services {
namespace {

namespace gpb = google::protobuf;

// The path of the first bad string under `msg`, or empty when all are valid.
std::string FindBadString(const gpb::Message& msg, const std::string& prefix) {
  const gpb::Reflection* r = msg.GetReflection();
  std::vector<const gpb::FieldDescriptor*> fields;
  // ListFields yields only the fields that are set, ordered by field number, so unset submessages
  // are not visited and the first bad field is the one with the lowest number.
  r->ListFields(msg, &fields);
  for (const gpb::FieldDescriptor* f : fields) {
    const std::string name = prefix + f->name();
    if (f->is_map()) {
      const gpb::FieldDescriptor* kf = f->message_type()->map_key();
      const gpb::FieldDescriptor* vf = f->message_type()->map_value();
      for (int i = 0; i < r->FieldSize(msg, f); ++i) {
        const gpb::Message& entry = r->GetRepeatedMessage(msg, f, i);
        const gpb::Reflection* er = entry.GetReflection();
        std::string key;
        if (kf->cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING) {
          key = er->GetString(entry, kf);
          if (!base::ValidUtf8(key)) return name + " (a key)";
        } else {
          // GetInt32 accepts int32 keys only, so the schema's other map keys must have that type.
          // They are quoted like strings: key 7 of threats reads threats["7"].
          key = std::to_string(er->GetInt32(entry, kf));
        }
        const std::string at = name + "[" + base::Quote(key) + "]";
        if (vf->cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING) {
          if (!base::ValidUtf8(er->GetString(entry, vf))) return at;
        } else if (vf->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
          std::string bad = FindBadString(er->GetMessage(entry, vf), at + ".");
          if (!bad.empty()) return bad;
        }
      }
    } else if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(msg, f); ++i) {
        const std::string at = name + "[" + std::to_string(i) + "]";
        if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING) {
          if (!base::ValidUtf8(r->GetRepeatedString(msg, f, i))) return at;
        } else if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
          std::string bad = FindBadString(r->GetRepeatedMessage(msg, f, i), at + ".");
          if (!bad.empty()) return bad;
        }
      }
    } else if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING) {
      // The returned reference may point into scratch, which therefore has to live until the check
      // is done.
      std::string scratch;
      if (!base::ValidUtf8(r->GetStringReference(msg, f, &scratch))) return name;
    } else if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
      std::string bad = FindBadString(r->GetMessage(msg, f), name + ".");
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

}  // namespace

const base::Error& ErrInvalidUtf8() {
  static const base::Error err = base::Error::New("invalid utf-8");
  return err;
}

base::Error InvalidUtf8Field(std::string_view path, std::string_view type_name) {
  return base::Error::Wrap(
      base::Sprintf("invalid utf-8 in field %.*s of %.*s", static_cast<int>(path.size()), path.data(),
                    static_cast<int>(type_name.size()), type_name.data()),
      ErrInvalidUtf8());
}

base::Error CheckUtf8(const gpb::Message& msg) {
  std::string bad = FindBadString(msg, "");
  // A reported path starts with a field name, so an empty one can only mean that the message is
  // valid.
  if (bad.empty()) return {};
  return InvalidUtf8Field(bad, msg.GetTypeName());
}

std::string PathText(std::string_view raw, bool* replaced) {
  bool bad = !base::ValidUtf8(raw);
  // Written in both cases, so the caller need not set it beforehand.
  if (replaced != nullptr) *replaced = bad;
  return bad ? base::ToValidUtf8(raw) : std::string(raw);
}

}  // namespace tavro::services
