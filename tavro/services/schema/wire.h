// The wire form of schema messages, with the text rule enforced at both
// ends: a message holding invalid UTF-8 is neither encoded nor accepted, and
// the error names the field. The protocol library by itself only logs such
// a field when it encodes one and sends it anyway.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::services {

// The wire encoding of `msg`; fields the schema does not declare follow the
// known ones. With `deterministic`, map entries are sorted by key. Fails,
// naming the field, when a string is not valid UTF-8 (see utf8.h).
base::Result<std::string> Encode(const google::protobuf::Message& msg, bool deterministic = false);

// Replaces the contents of `msg` with the decoding of `bytes`. Unknown field
// numbers are kept. A string that is not valid UTF-8 fails with the field
// named; other malformed input fails with "malformed <type> message". On
// failure `msg` is partly filled and must be discarded.
base::Error Decode(std::string_view bytes, google::protobuf::Message* msg);

}  // namespace tavro::services
