// An application package as the update tool lists, syncs and installs it,
// and its one-line JSON form: the field names as keys, a nested version
// object, the time stamp as RFC 3339 text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/update/package_version.h"

namespace tavro::update {

struct Package {
  std::string id;
  std::string type;
  std::string source;
  std::string location;
  base::Time timestamp;
  PackageVersion version;

  friend bool operator==(const Package&, const Package&) = default;
};

// Decodes one JSON object into a package record. Keys are matched to the
// fields without regard to letter case ("id", "ID" and "Id" are one field;
// the last of them wins); keys that match no field are ignored, and so is
// null as a value. The nested "Version" object holds "Version" (an array of
// unsigned integers: missing ones are 0, those past the fourth are
// dropped), "Commit" and "Package". Anything else, including empty text, a value of the wrong
// JSON type and text after the object, is an error that starts with
// "package record: ".
base::Result<Package> ParsePackage(std::string_view json);

// The record as one line of JSON (no line break), keys in the order of the
// fields; the time stamp keeps its fraction of a second.
std::string PackageJson(const Package& p);

}  // namespace tavro::update
