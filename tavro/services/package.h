// The process-wide values of the services package and its start-up.
//
// InitPackage runs once, first thing in main, before any other thread
// exists; nothing here does work in a static initialiser. It sets the values
// in this order: the internal identity (from the kernel's cryptographic
// random source), the internal call context around it, the clean-file cache
// hash key, the counter behind on-access event ids, the registry of the
// schema's names with its enumeration tables; then it runs the package's
// steps in order:
//   0. the list of every permission, from the Permission name table;
//   1. the agent's own package version (InitSteps::rebuild_package_version);
//   2. the device cipher from the host identity (InitSteps::init_device_crypt);
//   3. publishes the debug variable "ScanCleanCacheHits";
//   4. publishes the debug variable "ScanApDupHits" (both in core/base/vars.h);
//   5. checks that every registered name resolves to a generated type;
//   6. checks that the schema is registered as "tavro.proto" with the
//      service, which server reflection looks up under that name.
// The values live until the process ends; a rebuild of the service stack
// keeps them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "tavro/services/schema.h"

namespace tavro::services {

// The steps that other packages provide. Unset steps are skipped.
struct InitSteps {
  // Step 1: rebuilds the agent's own package version record.
  std::function<void()> rebuild_package_version;
  // Step 2: keys the device cipher with the host identity; an error stops
  // the start.
  std::function<base::Error()> init_device_crypt;
};

// Sets up the package. A second call changes nothing and returns an error.
base::Error InitPackage(const InitSteps& steps = {});
bool PackageInitialised();

// The agent's internal identity: 32 letters and digits, new at every start.
// Only in-process callers hold it (see security_context.h).
const std::string& AclLocalId();

// The 32-byte key of the clean-file cache hash, a build setting.
const std::array<uint8_t, 32>& HashSeedKey();

// 12288 zero bytes, copied over the clean-file cache's reused read buffer.
inline constexpr size_t kZeroDataSize = 0x3000;
std::span<const uint8_t> ZeroData();

// The id of a new on-access event: the largest signed 64-bit number minus a
// counter that starts at the start time in nanoseconds and grows by one per
// call, in lower-case hexadecimal; later ids are smaller.
std::string NextApEventId();

// Counters behind the debug variables "ScanCleanCacheHits" (clean-file cache
// hits during scans) and "ScanApDupHits" (on-access requests answered by a
// scan of the same file already running).
std::atomic<int64_t>& CleanCacheHits();
std::atomic<int64_t>& ApDupScanHits();

// Every Permission member, ascending (0 to 11 and 13).
const std::vector<Permission>& PermissionsAll();

// `n` characters of "a-zA-Z0-9" drawn uniformly from the kernel's
// cryptographic random source.
base::Result<std::string> RandString(size_t n);

}  // namespace tavro::services
