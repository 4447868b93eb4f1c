// Text in schema messages is valid UTF-8, always.
//
// Paths on Linux are bytes and need not be UTF-8. They become message text
// at one place, PathText, by one rule: every invalid sequence becomes U+FFFD.
// The text then identifies the file for people, not for the file system, so
// a caller that changed a path (replaced is set) logs the raw bytes quoted
// next to the text. Every other string reaching a message is checked by
// CheckUtf8 before the message is sent or stored (wire.h, stored_json.h).
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::services {

// The error every invalid-UTF-8 failure wraps, for Is().
const base::Error& ErrInvalidUtf8();

// Nil when every string of `msg`, nested messages, lists and maps included,
// is valid UTF-8. Otherwise an error that wraps ErrInvalidUtf8() and names
// the first bad field by its path: "invalid utf-8 in field
// summary.request.location[1] of services.ScanReport".
base::Error CheckUtf8(const google::protobuf::Message& msg);

// The message text of a file-system path: `raw` itself when it is valid
// UTF-8, otherwise `raw` with every invalid sequence replaced by U+FFFD and
// `*replaced` (when given) set to true.
std::string PathText(std::string_view raw, bool* replaced = nullptr);

// Builds the error CheckUtf8 returns, for the other codecs of the package.
base::Error InvalidUtf8Field(std::string_view path, std::string_view type_name);

}  // namespace tavro::services
