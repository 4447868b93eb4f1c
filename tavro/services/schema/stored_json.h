// The stored JSON form of schema messages, the one JSON mapping of the
// schema that the agent writes and reads.
//
// Writing: fields in field-number order under their schema names; fields
// holding their zero value (0, false, "", absent message, empty list or
// map) left out; a present message with only zero fields as {}; int32,
// int64 and enumeration values as bare numbers, an enumeration never by
// name; lists as arrays; maps as objects whose keys are the string keys or
// the decimal texts of integer keys, in ascending order of that text ("10"
// before "2"). Fields the schema does not declare are never written. The
// layout is base::JsonWriter's.
//
// Reading: each key fills the field of that name; missing keys leave the
// zero value; keys naming no field are ignored; null reads as the zero
// value; a value of the wrong JSON type (a string for a number, a fraction
// for an integer, a number out of the field's range, a map key that is not
// an integer for an integer map) is an error naming the field.
#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "tavro/storage/record.h"

namespace tavro::services {

// Writes `msg` as one JSON object at the writer's current position (as a
// member value after Key, an array element, or the document). A string that
// is not valid UTF-8 writes nothing, is recorded on the writer (w->Fail)
// and is returned, naming the field.
base::Error WriteStoredJson(base::JsonWriter* w, const google::protobuf::Message& msg);

// WriteStoredJson, but every field is written, zero or not, except a message
// field that is absent. For records whose readers take a missing member for
// a default other than zero: a zero written out reads back as zero.
base::Error WriteStoredJsonWithZeros(base::JsonWriter* w, const google::protobuf::Message& msg);

// `msg` as a whole stored JSON document, final newline included.
base::Result<std::string> MarshalStoredJson(const google::protobuf::Message& msg);

// Replaces the contents of `msg` with the message `value` holds.
base::Error ReadStoredJson(const nlohmann::json& value, google::protobuf::Message* msg);

// Reads `value` over what `msg` holds: fields whose keys the document lacks
// keep their values (a present message field is read over its own values
// the same way); a list or map in the document replaces the field's.
base::Error MergeStoredJson(const nlohmann::json& value, google::protobuf::Message* msg);

// Parses `text` and reads it into `msg`.
base::Error UnmarshalStoredJson(std::string_view text, google::protobuf::Message* msg);

}  // namespace tavro::services

namespace tavro::storage {

// Stored records embed schema messages in their stored JSON form. A message
// decodes as a whole: keys missing from the document read as zero values,
// not as whatever the target held before; a JSON null leaves the target
// unchanged, as for every other record member.
template <typename T>
  requires std::derived_from<T, google::protobuf::Message>
struct JsonCodec<T> {
  static void Encode(const T& v, base::JsonWriter& w) { (void)services::WriteStoredJson(&w, v); }
  static base::Error Decode(const nlohmann::json& j, T& v) {
    if (j.is_null()) return {};
    return services::ReadStoredJson(j, &v);
  }
};

}  // namespace tavro::storage
