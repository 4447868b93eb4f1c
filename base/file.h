// Whole-file reads and writes with file-system error texts ("open /x: no
// such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::base {

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Reads `fd` to its end and appends what it read to `*out`, going on after
// interrupted and short reads. Errors read "read <path>: <reason>".
Error ReadAll(int fd, std::string_view path, std::string* out);

// Writes all of `data` to `fd`, going on after interrupted and short writes.
// Errors read "write <path>: <reason>".
Error WriteAll(int fd, std::string_view data, std::string_view path);

struct AtomicWriteOptions {
  // Permissions of the new file, as given (the umask does not apply).
  mode_t mode = 0600;
  // The temporary file is made beside the target as this prefix and six
  // random characters, so whoever lists the folder can tell it apart.
  std::string temp_prefix = ".tmp-";
  // When set, the temporary file has this fixed name instead, for a file
  // that one writer at a time replaces; a leftover of an earlier crash is
  // removed first. It is never followed when it is a symbolic link.
  std::string temp_name;
  // Test seam: runs once the data is on disk, just before the rename; an
  // error it returns is returned and the target stays as it was.
  std::function<Error()> before_rename;
};

// Replaces the file at `path` with `data` so that a reader, or the file after
// a crash, holds the old content or the new one, never a part: the data goes
// to a temporary file in the same folder, reaches the disk, and is renamed
// over `path`; the folder is synced so the rename lasts too. On failure the
// temporary file is removed.
Error WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// The forms below give the errno value in `*err` instead of an Error, for
// code that maps errno values itself: the engine libraries, which are
// unloaded at run time and so must not fill the process-wide table of errno
// errors (see no_symlinks.h). They return false on failure.

// ReadAll that fails with EFBIG once more than `limit` bytes were read.
bool ReadAll(int fd, std::string* out, size_t limit, int* err);
// Reads until `n` bytes are in `buf` or the file ends; `*got` is the count.
bool ReadFull(int fd, void* buf, size_t n, size_t* got, int* err);
bool WriteAll(int fd, std::string_view data, int* err);
// WriteFileAtomically for the file `name` of the open folder `dir`: nothing
// is looked up by path, so the folder cannot be swapped under the write.
// An error from options.before_rename counts as its errno value, or EIO.
bool WriteFileAtomicallyAt(int dir, const std::string& name, std::string_view data,
                           const AtomicWriteOptions& options, int* err);

// Creates `path` and every missing parent with `mode` (before the umask).
// An existing folder is no error; an existing non-folder is
// "mkdir <path>: not a directory".
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace tavro::base
