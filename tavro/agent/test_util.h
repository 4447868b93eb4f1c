// Temp folders and build-identity guards for the configuration tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "tavro/version/build_info.h"

namespace tavro::agent::testing_util {

using TempDir = base::testing::TempDir;

// Puts the process's build identity back when a test changed it.
class BuildIdentityGuard {
 public:
  BuildIdentityGuard()
      : version_(version::BuildVersion()),
        number_(version::BuildNumber()),
        commit_(version::BuildCommit()),
        product_(version::BuildProductName()) {}
  ~BuildIdentityGuard() {
    version::SetBuildVersion(version_, number_, commit_);
    version::SetBuildProductName(product_);
    version::RebuildPackageVersion();
  }

 private:
  std::string version_, number_, commit_, product_;
};

}  // namespace tavro::agent::testing_util
