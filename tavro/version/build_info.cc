/*
 * Holds the agent's identity in one process-wide record that starts from build-time macros and can
 * be replaced at run time. Getters of the record return copies taken under its mutex, so callers
 * keep no reference into it. RebuildPackageVersion derives package_version from the other fields
 * and does not run by itself: call it after SetBuildVersion, or PackageVersion keeps the earlier
 * result.
 */
#include "tavro/version/build_info.h"

#include <mutex>

#ifndef TAVRO_BUILD_VERSION
#define TAVRO_BUILD_VERSION "0.0.0"
#endif
#ifndef TAVRO_BUILD_NUMBER
#define TAVRO_BUILD_NUMBER "0"
#endif
#ifndef TAVRO_BUILD_COMMIT
#define TAVRO_BUILD_COMMIT ""
#endif
#ifndef TAVRO_BUILD_DATE
#define TAVRO_BUILD_DATE ""
#endif
#ifndef TAVRO_BUILD_PRODUCT
#define TAVRO_BUILD_PRODUCT "TAVRO Personal"
#endif

namespace tavro::version {
namespace {

struct Identity {
  std::mutex mu;
  std::string version = TAVRO_BUILD_VERSION;
  std::string number = TAVRO_BUILD_NUMBER;
  std::string commit = TAVRO_BUILD_COMMIT;
  std::string product_name = TAVRO_BUILD_PRODUCT;
  update::PackageVersion package_version;
};

Identity& Id() {
  static Identity* id = new Identity;  // read by threads until the process ends
  return *id;
}

}  // namespace

const BuildProduct& BuildProductTPE() {
  static const BuildProduct* p = new BuildProduct{"TAVRO Personal", "422", "TAVRO_MAC_EN"};
  return *p;
}

const BuildProduct& BuildProductTBE() {
  static const BuildProduct* p = new BuildProduct{"TAVRO Business", "443", "TBE"};
  return *p;
}

std::string BuildVersion() {
  std::lock_guard<std::mutex> lock(Id().mu);
  return Id().version;
}

std::string BuildNumber() {
  std::lock_guard<std::mutex> lock(Id().mu);
  return Id().number;
}

std::string BuildCommit() {
  std::lock_guard<std::mutex> lock(Id().mu);
  return Id().commit;
}

// Needs no lock: the date is a constant of the build and has no setter.
std::string BuildDate() { return TAVRO_BUILD_DATE; }

std::string BuildProductName() {
  std::lock_guard<std::mutex> lock(Id().mu);
  return Id().product_name;
}

void SetBuildVersion(std::string version, std::string number, std::string commit) {
  std::lock_guard<std::mutex> lock(Id().mu);
  // The three values change under one lock, so RebuildPackageVersion cannot combine a new version
  // with an old number.
  Id().version = std::move(version);
  Id().number = std::move(number);
  Id().commit = std::move(commit);
}

void SetBuildProductName(std::string name) {
  std::lock_guard<std::mutex> lock(Id().mu);
  Id().product_name = std::move(name);
}

void RebuildPackageVersion() {
  std::lock_guard<std::mutex> lock(Id().mu);
  // Reads the fields directly, because BuildVersion and its siblings would lock the same
  // non-recursive mutex again and deadlock.
  base::Result<update::PackageVersion> v =
      update::BuildPackageVersion(Id().version, Id().number, Id().commit);
  if (v.ok()) Id().package_version = std::move(*v);
}

update::PackageVersion PackageVersion() {
  std::lock_guard<std::mutex> lock(Id().mu);
  return Id().package_version;
}

}  // namespace tavro::version
