// UPDATE_SOFTWARE installs the one package a JSON package definition names,
// with a one-off tool-driven application-update plugin pointed at the
// definition's repository, and announces what was installed.
// UPDATE_DEFINITIONS has the local service update definitions at once.
//
// The update tool runs as root with what the gateway sends, so the work is
// refused, before anything runs, when the gateway is reached without TLS,
// when the repository is not an https URL, or when the package type or
// version is empty, begins with "-" or holds a control character.
#pragma once

#include <string>

#include "tavro/cloud/work.h"

namespace tavro::cloud {

// cloud.appPackageUpdate: keys matched without regard to case.
struct PackageDefinition {
  std::string package_version;  // "PackageVersion"
  std::string url;              // "URL"
  std::string md5;              // "MD5", logged only
  int64_t sku = 0;              // "SKU", unused
  std::string package_type;     // "MarelPackageType"."PackageType"
  std::string language;         // "MarelPackageType"."Language", unused
};

// The JSON text of an array of definitions; a value of the wrong JSON type
// is an error.
base::Result<std::vector<PackageDefinition>> ParsePackageDefinitions(const std::string& text);

struct UpdateWorkOptions {
  // The gateway connection is TLS; without it no software is installed.
  bool gateway_tls = false;
};

void RegisterUpdateWork(WorkTable& table, UpdateWorkOptions options = {});

}  // namespace tavro::cloud
