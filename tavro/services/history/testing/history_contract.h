// The fixture of the contract both histories keep: every test runs once on
// the stored history over a fresh store ("Stored") and once on its fake
// ("Fake"), and both must give the same answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services::testing {

// `Kind` is one of the kinds of fake_history.h; `NewStored` opens the stored
// history of that kind.
template <class Kind, auto NewStored>
class HistoryContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      history_ = std::make_unique<FakeHistory<Kind>>(&clock_);
      return;
    }
    auto s = storage::NewFsStorage(tmp_.Path("store"), log::Logger());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
    auto h = NewStored(store_.get(), log::Logger(), &clock_);
    ASSERT_TRUE(h.ok());
    history_ = std::move(h).value();
  }

  base::testing::TempDir tmp_{"tavro-hst"};
  base::FakeClock clock_{base::Time::FromUnix(1'700'000'000)};
  std::unique_ptr<storage::FsStorage> store_;
  std::unique_ptr<typename Kind::Interface> history_;
};

// Names the two runs of a contract test.
inline std::string StoredOrFake(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Fake" : "Stored";
}

}  // namespace tavro::services::testing
