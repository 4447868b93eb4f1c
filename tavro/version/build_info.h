// Build identity of the agent: version, build number, commit, date and
// edition, fixed when the program is built. At start the agent's version
// files may replace all but the date; afterwards the values are only read.
#pragma once

#include <string>

#include "core/update/package_version.h"

namespace tavro::version {

// An edition of the product.
struct BuildProduct {
  std::string name;
  std::string code;
  std::string sku;
};

// The consumer edition: "TAVRO Personal", "422", "TAVRO_MAC_EN".
const BuildProduct& BuildProductTPE();
// The managed edition: "TAVRO Business", "443", "TBE".
const BuildProduct& BuildProductTBE();

std::string BuildVersion();      // three dotted numbers
std::string BuildNumber();       // decimal
std::string BuildCommit();
std::string BuildDate();
std::string BuildProductName();  // an edition's name

// Start-up override from the version files (the date stays as built).
void SetBuildVersion(std::string version, std::string number, std::string commit);
void SetBuildProductName(std::string name);

// Rebuilds the package's own version record from BuildVersion, BuildNumber
// and BuildCommit; when they do not form a version the previous record stays.
void RebuildPackageVersion();
// The record made by the last successful RebuildPackageVersion (zeros before).
update::PackageVersion PackageVersion();

}  // namespace tavro::version
