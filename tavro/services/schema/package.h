// The values of the services package that must exist before anything else
// and its start-up.
//
// InitPackage runs once, first thing in main, before any other thread
// exists; nothing here does work in a static initialiser. It makes the
// internal identity (from the kernel's cryptographic random source) and the
// registry of the schema's names with its enumeration tables, builds the
// list of every permission from the Permission name table, and checks that
// every registered name resolves to a generated type and that the schema is
// registered as "tavro.proto" with the service, which server reflection
// looks up under that name. The values live until the process ends; a
// rebuild of the service stack keeps them.
//
// The rest of the process-wide start lives with its owners, called by main:
// the agent's own package version (tavro/version), the clean-file cache's
// counter (tavro/services/cache/clean_file_cache.h), the on-access detection
// ids (tavro/services/scan_plugin.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tavro/services/schema/schema.h"

namespace tavro::services {

// Sets up the package. A second call changes nothing and returns an error.
base::Error InitPackage();
bool PackageInitialised();

// The agent's internal identity: 32 letters and digits, new at every start.
// Only in-process callers hold it (see security_context.h).
const std::string& AclLocalId();

// Every Permission member, ascending (0 to 11 and 13).
const std::vector<Permission>& PermissionsAll();

// `n` characters of "a-zA-Z0-9" drawn uniformly from the kernel's
// cryptographic random source.
base::Result<std::string> RandString(size_t n);

}  // namespace tavro::services
