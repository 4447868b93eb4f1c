// The version record of the agent and of application packages: four
// numbers, a commit and a package name, with the KEY=value version files
// ("app.ver", "ver") that refine it at start.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::update {

// "malformed source": a version text with more than four parts.
const base::Error& ErrMalformedSource();
// "invalid source": a version file path that names a folder.
const base::Error& ErrWrongSource();

struct PackageVersion {
  std::array<uint64_t, 4> version{};  // most significant first; [3] is the build
  std::string commit;
  std::string package;

  std::string ShortVersion() const;  // "%d.%d.%d"
  std::string LongVersion() const;   // "%d.%d.%d.%d"
  uint64_t BuildValue() const { return version[3]; }
  std::string BuildNumber() const;
  const std::string& Name() const { return package; }
  // -1, 0 or 1 by the four numbers in order; commit and package take no part.
  int Compare(const PackageVersion& other) const;

  friend bool operator==(const PackageVersion&, const PackageVersion&) = default;
};

// Compare for records that may be missing: both missing (or the same record)
// give 0, a missing `a` -1, a missing `b` 1.
int Compare(const PackageVersion* a, const PackageVersion* b);

// Numbers separated by "."; each part a decimal integer with an optional
// sign, kept as unsigned 64 bits (negative parts wrap); missing parts are 0;
// "" is all zeros. More than four parts: ErrMalformedSource().
base::Result<std::array<uint64_t, 4>> ParseVersion(std::string_view text);
// A decimal integer kept as unsigned 64 bits.
base::Result<uint64_t> ParseBuild(std::string_view text);

// A record from the built-in version, build number and commit texts: the
// version, or version "." build when build is non-empty.
base::Result<PackageVersion> BuildPackageVersion(std::string_view version, std::string_view build,
                                                 std::string_view commit);

// Applies the lines of a version file to `record`. A bad _VERSION= or
// _BUILD= value stops with its error; earlier lines stay applied.
base::Error ParsePackageVersion(std::string_view text, PackageVersion* record);
base::Error LoadPackageVersion(std::istream& in, PackageVersion* record);
// Reads the version file at `path` into `record`. A path that cannot be
// examined leaves the record untouched and returns the file-system error; a
// folder gives ErrWrongSource().
base::Error LoadPackageVersion(const std::string& path, PackageVersion* record);

}  // namespace tavro::update
