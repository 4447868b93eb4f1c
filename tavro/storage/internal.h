// File helpers shared by the store and its list reader.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/unique_fd.h"
#include "tavro/storage/storage.h"

namespace tavro::storage::internal {

// Opens `path` for reading; the error keeps ENOENT for Is(ErrNotExist()).
base::Error OpenRead(const std::string& path, base::UniqueFd* fd);
// Appends the rest of the file to *out.
base::Error ReadAll(int fd, const std::string& path, std::string* out);
// Decodes the first JSON value of `data` with `decode`.
base::Error DecodeInto(std::string_view data, const JsonDecoder& decode);

}  // namespace tavro::storage::internal
