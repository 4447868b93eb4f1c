// What kind of file a file is, from its leading bytes (never its name): a
// MIME type and a short extension. Compound files are told apart by the
// entries inside them; data of no known kind is sniffed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/platform/mime_table.h"
#include "core/platform/reader_at.h"

namespace tavro::platform {

struct FileTypeInfo {
  std::string mime;  // "application/pdf", "text/plain; charset=utf-8"
  std::string ext;   // "pdf"; empty when none is known
  bool operator==(const FileTypeInfo&) const = default;
};

// The read of an empty file.
const base::Error& ErrEof();  // "EOF"

// Reads up to 512 bytes from `fd` with one read (moving its position) and
// classifies them; a compound file is read further with positioned reads.
// The only errors are those of that first read; an empty file gives ErrEof.
base::Result<FileTypeInfo> FileType(int fd);
base::Result<FileTypeInfo> FileType(int fd, const MimeTable& mime_table);

// The classification itself: `head` is the file's first bytes (at most 512
// are used), `source` the whole file for the compound-file reader.
FileTypeInfo DetectFileType(std::string_view head, ReaderAt& source, const MimeTable& mime_table);

}  // namespace tavro::platform
