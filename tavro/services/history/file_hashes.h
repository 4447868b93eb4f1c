// MD5 and SHA-256 digests of a file, for the metadata of a detection.
#pragma once

#include <google/protobuf/map.h>

#include <string>

#include "base/error.h"

namespace tavro::services {

struct FileDigests {
  std::string md5;     // 32 lower-case hexadecimal digits
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Digests the file at `path` in one read that feeds both hashes. Only a
// regular file is read, and only as far as the size it had when opened: a
// symbolic link, a FIFO, a device or a socket is refused without blocking,
// and a file that shrinks or grows while it is read gives an error rather
// than digests of a mixture.
base::Result<FileDigests> DigestFile(const std::string& path);

// Sets "md5" and "sha256" of `meta` to the digests of the file at `path`.
// A null `meta` is "invalid argument"; on any error `meta` is unchanged.
base::Error MetaBuildFileHashes(google::protobuf::Map<std::string, std::string>* meta, const std::string& path);

}  // namespace tavro::services
