/*
 * Turns schema messages into their stored JSON and back by walking the fields through protobuf
 * reflection, so a new message type needs no code here. Writing goes from the public functions
 * through Write, which checks the text first, to WriteMessage, which calls itself for nested
 * messages and WriteMap or WriteScalar for the rest. Reading goes from UnmarshalStoredJson, which
 * parses and looks for repeated keys, through ReadStoredJson to Reader, whose methods follow the
 * same split. Both directions use the schema's field names as keys, so renaming a field loses its
 * stored values.
 */
#include "tavro/services/schema/stored_json.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "tavro/services/schema/utf8.h"

namespace tavro::services {
namespace {

namespace gpb = google::protobuf;
using FD = gpb::FieldDescriptor;

// ---- writing ----

// One scalar of `f` (not a message). `index` < 0 for a singular field.
base::Error WriteScalar(base::JsonWriter* w, const gpb::Message& m, const FD* f, int index) {
  const gpb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      w->Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FD::CPPTYPE_INT64:
      w->Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FD::CPPTYPE_UINT32:
      w->Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FD::CPPTYPE_UINT64:
      w->Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FD::CPPTYPE_DOUBLE:
      w->Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FD::CPPTYPE_FLOAT:
      w->Double(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FD::CPPTYPE_BOOL:
      w->Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case FD::CPPTYPE_ENUM:
      // An enumeration is stored as its number, so a value without a member survives and renaming
      // a member leaves stored records readable.
      w->Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FD::CPPTYPE_STRING:
      // Protobuf gives bytes and text the same C++ type, so they have to be told apart here; JSON
      // text cannot hold arbitrary bytes.
      if (f->type() == FD::TYPE_BYTES) {
        return base::Errorf("field %s: bytes have no stored form", f->name().c_str());
      }
      w->String(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
      break;
    case FD::CPPTYPE_MESSAGE:
      break;  // handled by the caller
  }
  return {};
}

// Declared early because WriteMap and WriteMessage call each other.
base::Error WriteMessage(base::JsonWriter* w, const gpb::Message& m, bool zeros);

base::Error WriteMap(base::JsonWriter* w, const gpb::Message& m, const FD* f, bool zeros) {
  const gpb::Reflection* r = m.GetReflection();
  const FD* kf = f->message_type()->map_key();
  const FD* vf = f->message_type()->map_value();
  std::vector<std::pair<std::string, const gpb::Message*>> entries;
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const gpb::Message& e = r->GetRepeatedMessage(m, f, i);
    const gpb::Reflection* er = e.GetReflection();
    std::string key;
    switch (kf->cpp_type()) {
      case FD::CPPTYPE_STRING: key = er->GetString(e, kf); break;
      case FD::CPPTYPE_INT32: key = std::to_string(er->GetInt32(e, kf)); break;
      case FD::CPPTYPE_INT64: key = std::to_string(er->GetInt64(e, kf)); break;
      case FD::CPPTYPE_UINT32: key = std::to_string(er->GetUInt32(e, kf)); break;
      case FD::CPPTYPE_UINT64: key = std::to_string(er->GetUInt64(e, kf)); break;
      case FD::CPPTYPE_BOOL: key = er->GetBool(e, kf) ? "true" : "false"; break;
      default: return base::Errorf("field %s: unsupported map key", f->name().c_str());
    }
    entries.emplace_back(std::move(key), &e);
  }
  // The iteration order of a protobuf map is not fixed, so sorting is what makes equal maps give
  // equal text. Keys compare as text even when they are numbers: 10 comes before 2.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w->BeginObject();
  for (const auto& [key, e] : entries) {
    w->Key(key);
    if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) {
      TAVRO_RETURN_IF_ERROR(WriteMessage(w, e->GetReflection()->GetMessage(*e, vf), zeros));
    } else {
      // A map entry is itself a message whose value is a singular field, hence -1. The value is
      // written even when it is zero and `zeros` is off, since leaving it out would lose the key.
      TAVRO_RETURN_IF_ERROR(WriteScalar(w, *e, vf, -1));
    }
  }
  w->EndObject();
  return {};
}

// The fields to write, in field-number order: those that are set (for this
// syntax, not zero), or with `zeros` every field but an absent message.
std::vector<const FD*> FieldsToWrite(const gpb::Message& m, bool zeros) {
  const gpb::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  if (!zeros) {
    r->ListFields(m, &fields);
    return fields;
  }
  const gpb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // An absent message stays out even with `zeros`, as the reader would create it on finding an
    // object there. Empty lists and maps are not skipped and come out as [] and {}.
    if (!f->is_repeated() && f->cpp_type() == FD::CPPTYPE_MESSAGE && !r->HasField(m, f)) continue;
    fields.push_back(f);
  }
  // The descriptor lists fields in declaration order, whereas ListFields above already sorts by
  // number; sorting here gives both modes the same order.
  std::sort(fields.begin(), fields.end(), [](const FD* a, const FD* b) { return a->number() < b->number(); });
  return fields;
}

base::Error WriteMessage(base::JsonWriter* w, const gpb::Message& m, bool zeros) {
  const gpb::Reflection* r = m.GetReflection();
  const std::vector<const FD*> fields = FieldsToWrite(m, zeros);
  w->BeginObject();
  for (const FD* f : fields) {
    w->Key(f->name());
    if (f->is_map()) {
      TAVRO_RETURN_IF_ERROR(WriteMap(w, m, f, zeros));
    } else if (f->is_repeated()) {
      w->BeginArray();
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
          TAVRO_RETURN_IF_ERROR(WriteMessage(w, r->GetRepeatedMessage(m, f, i), zeros));
        } else {
          TAVRO_RETURN_IF_ERROR(WriteScalar(w, m, f, i));
        }
      }
      w->EndArray();
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      TAVRO_RETURN_IF_ERROR(WriteMessage(w, r->GetMessage(m, f), zeros));
    } else {
      TAVRO_RETURN_IF_ERROR(WriteScalar(w, m, f, -1));
    }
  }
  w->EndObject();
  return {};
}

// ---- reading ----

class Reader {
 public:
  // The root's type name is kept for the error texts, so a fault deep inside a nested message
  // still names the whole record's type.
  explicit Reader(const gpb::Message& root) : type_(root.GetTypeName()) {}

  // Walks the descriptor and looks up each field's name, so keys the schema does not know are
  // ignored. `path` grows on the way down: in a ScanCreateRequest, a fault in a nested option is
  // reported at `opts.scanArchives`, one in the first location at `location[0]`.
  base::Error Message(const nlohmann::json& j, gpb::Message* m, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_object()) {
      // `path` is the prefix of the fields inside, ending in a full stop.
      const std::string self = path.empty() ? "(document)" : path.substr(0, path.size() - 1);
      return Wrong(self, "an object", j);
    }
    const gpb::Descriptor* d = m->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      auto it = j.find(f->name());
      // A missing or null field is left as it is: zero after ReadStoredJson has cleared the
      // message, the earlier value in a merge.
      if (it == j.end() || it->is_null()) continue;
      const std::string name = path + f->name();
      // A list or map in the document replaces the target's, also when the
      // message is read over values it already holds.
      if (f->is_repeated()) m->GetReflection()->ClearField(m, f);
      if (f->is_map()) {
        TAVRO_RETURN_IF_ERROR(Map(*it, m, f, name));
      } else if (f->is_repeated()) {
        if (!it->is_array()) return Wrong(name, "an array", *it);
        for (size_t k = 0; k < it->size(); ++k) {
          const std::string at = name + "[" + std::to_string(k) + "]";
          if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
            // The element is added before its value is read, so a null in the list still becomes
            // an empty message and later elements keep their positions.
            TAVRO_RETURN_IF_ERROR(Message((*it)[k], m->GetReflection()->AddMessage(m, f), at + "."));
          } else {
            TAVRO_RETURN_IF_ERROR(Scalar((*it)[k], m, f, true, at));
          }
        }
      } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        // MutableMessage creates the nested message if needed, so even {} makes it present; if it
        // exists already, the document's fields are merged into it.
        TAVRO_RETURN_IF_ERROR(Message(*it, m->GetReflection()->MutableMessage(m, f), name + "."));
      } else {
        TAVRO_RETURN_IF_ERROR(Scalar(*it, m, f, false, name));
      }
    }
    return {};
  }

 private:
  base::Error Map(const nlohmann::json& j, gpb::Message* m, const FD* f, const std::string& name) {
    if (!j.is_object()) return Wrong(name, "an object", j);
    const FD* kf = f->message_type()->map_key();
    const FD* vf = f->message_type()->map_value();
    for (const auto& [key, value] : j.items()) {
      const std::string at = name + "[" + base::Quote(key) + "]";
      // The entry is appended to the map's repeated form. It cannot clash with an older one,
      // because Message cleared the field before calling.
      gpb::Message* e = m->GetReflection()->AddMessage(m, f);
      const gpb::Reflection* er = e->GetReflection();
      switch (kf->cpp_type()) {
        case FD::CPPTYPE_STRING:
          if (!base::ValidUtf8(key)) return InvalidUtf8Field(name + " (a key)", type_);
          er->SetString(e, kf, key);
          break;
        case FD::CPPTYPE_INT32: {
          auto v = CanonicalInt(key);
          // The range is tested on the 64-bit value before the cast: the key "2147483648" is one
          // past the limit and would otherwise become a different key.
          if (!v || *v < INT32_MIN || *v > INT32_MAX) return KeyError(at, "a 32-bit integer");
          er->SetInt32(e, kf, static_cast<int32_t>(*v));
          break;
        }
        case FD::CPPTYPE_INT64: {
          auto v = CanonicalInt(key);
          if (!v) return KeyError(at, "a 64-bit integer");
          er->SetInt64(e, kf, *v);
          break;
        }
        default:
          return base::Errorf("stored %s: field %s: unsupported map key", type_.c_str(), name.c_str());
      }
      if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) {
        TAVRO_RETURN_IF_ERROR(Message(value, er->MutableMessage(e, vf), at + "."));
      } else {
        TAVRO_RETURN_IF_ERROR(Scalar(value, e, vf, false, at));
      }
    }
    return {};
  }

  // Reads `j` into the scalar field `f` (appending when `add`). Null leaves
  // (or appends) the zero value.
  base::Error Scalar(const nlohmann::json& j, gpb::Message* m, const FD* f, bool add,
                     const std::string& path) {
    const gpb::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
      case FD::CPPTYPE_ENUM: {
        int64_t v = 0;
        if (!j.is_null()) {
          TAVRO_RETURN_IF_ERROR(Integer(j, INT32_MIN, INT32_MAX, &v, path, "a 32-bit integer"));
        }
        const auto v32 = static_cast<int32_t>(v);
        // The number is not checked against the members, so an unknown one stored by WriteScalar
        // comes back unchanged.
        if (f->cpp_type() == FD::CPPTYPE_ENUM) {
          add ? r->AddEnumValue(m, f, v32) : r->SetEnumValue(m, f, v32);
        } else {
          add ? r->AddInt32(m, f, v32) : r->SetInt32(m, f, v32);
        }
        return {};
      }
      case FD::CPPTYPE_INT64: {
        int64_t v = 0;
        if (!j.is_null()) {
          TAVRO_RETURN_IF_ERROR(Integer(j, INT64_MIN, INT64_MAX, &v, path, "a 64-bit integer"));
        }
        add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
        return {};
      }
      case FD::CPPTYPE_UINT32:
      case FD::CPPTYPE_UINT64: {
        uint64_t v = 0;
        if (!j.is_null()) {
          if (!j.is_number_integer()) return Wrong(path, "an unsigned integer", j);
          // The parser marks a number without a minus sign as unsigned, but a value built in code
          // can be signed and still positive, so the sign itself is tested. Otherwise -1 would
          // turn into 18446744073709551615.
          if (!j.is_number_unsigned() && j.get<int64_t>() < 0) {
            return OutOfRange(path, "an unsigned integer");
          }
          v = j.get<uint64_t>();
          if (f->cpp_type() == FD::CPPTYPE_UINT32 && v > UINT32_MAX) {
            return OutOfRange(path, "a 32-bit unsigned integer");
          }
        }
        if (f->cpp_type() == FD::CPPTYPE_UINT32) {
          add ? r->AddUInt32(m, f, static_cast<uint32_t>(v)) : r->SetUInt32(m, f, static_cast<uint32_t>(v));
        } else {
          add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        }
        return {};
      }
      case FD::CPPTYPE_DOUBLE:
      case FD::CPPTYPE_FLOAT: {
        double v = 0;
        if (!j.is_null()) {
          if (!j.is_number()) return Wrong(path, "a number", j);
          v = j.get<double>();
        }
        if (f->cpp_type() == FD::CPPTYPE_DOUBLE) {
          add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
        } else {
          add ? r->AddFloat(m, f, static_cast<float>(v)) : r->SetFloat(m, f, static_cast<float>(v));
        }
        return {};
      }
      case FD::CPPTYPE_BOOL: {
        bool v = false;
        if (!j.is_null()) {
          if (!j.is_boolean()) return Wrong(path, "a boolean", j);
          v = j.get<bool>();
        }
        add ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
        return {};
      }
      case FD::CPPTYPE_STRING: {
        std::string v;
        if (f->type() == FD::TYPE_BYTES) {
          return base::Errorf("stored %s: field %s: bytes have no stored form", type_.c_str(),
                              path.c_str());
        }
        if (!j.is_null()) {
          if (!j.is_string()) return Wrong(path, "a string", j);
          v = j.get<std::string>();
          // The parser refuses invalid UTF-8, but a value handed to ReadStoredJson or
          // MergeStoredJson need not have come from it, so the text is checked here too.
          if (!base::ValidUtf8(v)) return InvalidUtf8Field(path, type_);
        }
        add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
        return {};
      }
      case FD::CPPTYPE_MESSAGE:
        break;
    }
    return {};
  }

  base::Error Integer(const nlohmann::json& j, int64_t lo, int64_t hi, int64_t* out,
                      const std::string& path, const char* want) {
    // Unsigned numbers go first because is_number_integer() is true for them too, and converting
    // 9223372036854775808 to int64_t would give a negative number. `lo` needs no test in this
    // branch, as the callers pass a negative one. For a 32-bit field, 2147483648 exceeds
    // 2147483647 and is out of range.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return OutOfRange(path, want);
      *out = static_cast<int64_t>(u);
      return {};
    }
    // 1.0 is held as a float and is refused even though it is whole.
    if (!j.is_number_integer()) return Wrong(path, want, j);
    int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) return OutOfRange(path, want);
    *out = v;
    return {};
  }

  base::Error Wrong(const std::string& path, const char* want, const nlohmann::json& got) {
    // type_name() says "number" for integers and fractions alike, which would not explain why a
    // fraction was refused.
    const char* kind = got.is_number_float() ? "a fraction" : got.type_name();
    return base::Errorf("stored %s: field %s: want %s, got %s", type_.c_str(), path.c_str(), want,
                        kind);
  }

  base::Error OutOfRange(const std::string& path, const char* want) {
    return base::Errorf("stored %s: field %s: want %s, got a number out of range", type_.c_str(),
                        path.c_str(), want);
  }

  // An integer map key only in the form the writer uses ("0", "-12"): "+0",
  // "00" or "-0" would name the same entry as "0" under another text, and
  // two of them would make a record that reads back different from itself.
  static std::optional<int64_t> CanonicalInt(const std::string& key) {
    auto v = base::ParseInt(key);
    if (!v || std::to_string(*v) != key) return std::nullopt;
    return v;
  }

  base::Error KeyError(const std::string& path, const char* want) {
    return base::Errorf("stored %s: field %s: map key is not %s", type_.c_str(), path.c_str(), want);
  }

  std::string type_;
};

}  // namespace

namespace {

base::Error Write(base::JsonWriter* w, const gpb::Message& msg, bool zeros) {
  // Checked first so that nothing of a bad message reaches the writer, which
  // would otherwise store replacement characters as if they were the text.
  base::Error err = CheckUtf8(msg);
  if (!err) err = WriteMessage(w, msg, zeros);
  // The error goes to the writer as well as to the caller, since a failure part way leaves an
  // object open in it.
  if (err) w->Fail(err);
  return err;
}

}  // namespace

base::Error WriteStoredJson(base::JsonWriter* w, const gpb::Message& msg) { return Write(w, msg, false); }

base::Error WriteStoredJsonWithZeros(base::JsonWriter* w, const gpb::Message& msg) {
  return Write(w, msg, true);
}

base::Result<std::string> MarshalStoredJson(const gpb::Message& msg) {
  base::JsonWriter w;
  TAVRO_RETURN_IF_ERROR(WriteStoredJson(&w, msg));
  std::string out = w.Finish();
  // The writer may hold an error that no write call returned, so it is asked once more before the
  // text is handed out.
  if (w.error()) return w.error();
  return out;
}

// Clears first, so that nothing `msg` held before shows through; on an error, the fields read
// before it stay in `msg`.
base::Error ReadStoredJson(const nlohmann::json& value, gpb::Message* msg) {
  msg->Clear();
  Reader reader(*msg);
  return reader.Message(value, msg, "");
}

// Unlike protobuf's MergeFrom, a zero in the document counts. Over options with quarantineTtl 14
// and reportUsage true, {"quarantineTtl": 7, "reportUsage": false} gives 7 and false, while
// {"quarantineTtl": 7} leaves reportUsage true.
base::Error MergeStoredJson(const nlohmann::json& value, gpb::Message* msg) {
  Reader reader(*msg);
  return reader.Message(value, msg, "");
}

base::Error UnmarshalStoredJson(std::string_view text, gpb::Message* msg) {
  // The parser keeps the last of repeated keys without a word; the writer
  // never repeats one, so a repeat means the text is not what was stored.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // Each open object has its own set of keys, so the same key at different depths is allowed:
    // {"a": {"x": 1}, "x": 2} passes, {"x": 1, "x": 2} does not.
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && !repeated) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second) repeated = key;
    }
    // Returning false would drop the value from the parsed result; the callback only watches.
    return true;
  };
  // The last argument turns exceptions off, so bad text gives a discarded value, which has to be
  // tested before `j` is used.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), watch_keys, false);
  if (j.is_discarded()) {
    msg->Clear();
    return base::Errorf("stored %s: invalid json", msg->GetTypeName().c_str());
  }
  if (repeated) {
    msg->Clear();
    return base::Errorf("stored %s: repeated key %s", msg->GetTypeName().c_str(),
                        base::Quote(*repeated).c_str());
  }
  return ReadStoredJson(j, msg);
}

}  // namespace tavro::services
