// What the settings tests share: a record store in a folder of its own, the
// stored files read back, and golden files (TAVRO_UPDATE_GOLDEN=1 rewrites
// them from what the code writes).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "core/log/writer.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services::testing {

inline std::string GoldenPath(const std::string& name) { return std::string(TAVRO_SETTINGS_TESTDATA) + "/" + name; }

// The golden file as it is.
inline std::string ReadGolden(const std::string& name) { return base::testing::ReadFile(GoldenPath(name)); }

inline std::string Golden(const std::string& name, const std::string& got) {
  const std::string path = GoldenPath(name);
  if (const char* u = std::getenv("TAVRO_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    base::testing::WriteFile(path, got);
  }
  return base::testing::ReadFile(path);
}

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() {
    auto s = storage::NewFsStorage(dir_.path() + "/store", log::Logger());
    EXPECT_TRUE(s.ok());
    if (s.ok()) store_ = std::move(*s);
    logger_ = log::Logger(log_out_, log::LoggerOptions{});
  }

  // The stored text of a record of area svccfg, "" when absent.
  std::string Stored(const std::string& key) const {
    return base::testing::ReadFile(dir_.path() + "/store/svccfg/" + key + ".json");
  }
  void WriteStored(const std::string& key, const std::string& text) const {
    base::testing::WriteFile(dir_.path() + "/store/svccfg/" + key + ".json", text);
  }
  // Every save fails from now on (or works again).
  void FailSaves(bool fail) {
    if (fail) {
      store_->SetBeforeRenameHookForTesting([] { return base::Error::New("disk full"); });
    } else {
      store_->SetBeforeRenameHookForTesting(nullptr);
    }
  }

  base::testing::TempDir dir_;
  std::unique_ptr<storage::FsStorage> store_;
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  log::Logger logger_;
};

}  // namespace tavro::services::testing
