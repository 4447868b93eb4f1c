// A reader of the Compound File Binary format (the container of legacy
// Office documents, Outlook messages and installer packages), limited to
// what file-kind detection needs: the header, the sector tables and the
// directory. Stream contents are never read.
//
// Input is hostile: every sector index and directory link is checked, chains
// are followed iteratively with a bound and a visited set, and any damage
// makes Open fail instead of crashing or looping. Tables grow only with what
// was read, and fixed caps bound the reading, so neither the header's counts
// nor a sparse file's apparent size decide what is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/platform/reader_at.h"

namespace tavro::platform {

struct CfbEntry {
  enum Type : uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };
  std::string name;  // UTF-8
  uint8_t type = kUnused;
  uint32_t left = 0, right = 0, child = 0;
  std::array<uint8_t, 16> clsid{};
  // "{00020820-0000-0000-C000-000000000046}": braces, upper-case hex.
  std::string ClsidText() const;
};

class CfbReader {
 public:
  static constexpr uint32_t kNoStream = 0xFFFFFFFF;

  // Reads the header, the sector allocation table references and the whole
  // directory. Errors say what was damaged.
  static base::Result<CfbReader> Open(ReaderAt& source);

  const std::vector<CfbEntry>& Entries() const { return entries_; }

  // Calls `visit` for every entry below the root: depth first from the
  // root, each storage's children in the in-order of their sibling tree,
  // a storage's own contents right after it. `visit` returns false to stop.
  // A cycle or a link to a missing or unused entry fails the walk.
  base::Error Walk(const std::function<bool(const CfbEntry&)>& visit) const;

 private:
  std::vector<CfbEntry> entries_;
};

// The kind of a compound file as (MIME type, extension): decided by the
// first entry, in walk order, whose name or class identifier is telling;
// ("application/vnd.ms-ole", "ole") when none is, or when the file cannot be
// read as a compound file.
struct OleType {
  std::string mime;
  std::string ext;
  bool operator==(const OleType&) const = default;
};
OleType CheckOleType(ReaderAt& source);

}  // namespace tavro::platform
