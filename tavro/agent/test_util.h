// Temp folders and build-identity guards for the configuration tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tavro/services/build_info.h"

namespace tavro::agent::testing_util {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavro_agent_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string Mkdir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// Puts the process's build identity back when a test changed it.
class BuildIdentityGuard {
 public:
  BuildIdentityGuard()
      : version_(services::BuildVersion()),
        number_(services::BuildNumber()),
        commit_(services::BuildCommit()),
        product_(services::BuildProductName()) {}
  ~BuildIdentityGuard() {
    services::SetBuildVersion(version_, number_, commit_);
    services::SetBuildProductName(product_);
    services::RebuildPackageVersion();
  }

 private:
  std::string version_, number_, commit_, product_;
};

}  // namespace tavro::agent::testing_util
