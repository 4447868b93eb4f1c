// File helpers shared by the store and its list reader.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "tavro/storage/storage.h"

namespace tavro::storage::internal {

// Opens `path` for reading; the error keeps ENOENT for Is(ErrNotExist()).
base::Error OpenRead(const std::string& path, base::UniqueFd* fd);
// Decodes the first JSON value of `data` with `decode`.
base::Error DecodeInto(std::string_view data, const JsonDecoder& decode);

}  // namespace tavro::storage::internal
