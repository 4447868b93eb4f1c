// The table of known file kinds, each told by the well-known leading bytes
// of its format. The clean-file cache uses MatchKind on its own to ask
// whether a buffer is of a known kind.
#pragma once

#include <span>
#include <string_view>

namespace tavro::platform {

struct FileKind {
  std::string_view ext;   // "pdf", no dot
  std::string_view mime;  // "application/pdf"
};

// The 60 kinds, in the order they are tried.
std::span<const FileKind> KnownKinds();

// The first kind whose test passes for `head` (the file's leading bytes), or
// nullptr. The compound-file kinds (doc, xls, ppt) share one test: a match
// with one of them only says that the bytes start a compound file.
const FileKind* MatchKind(std::string_view head);

inline bool IsKnownKind(std::string_view head) { return MatchKind(head) != nullptr; }

// True for the kinds that need the compound-file reader to be told apart.
bool IsCompoundFileKind(const FileKind& kind);

}  // namespace tavro::platform
