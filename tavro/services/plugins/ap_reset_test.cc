/*
 * Checks what ApResetState does with a feature status already held in the settings store. The
 * fixture gives it real settings over the test store and a fake agent, both reached through the
 * same FakeCoreServices, so a test can swap either one out for a failure. A test stores a status,
 * runs the reset, then compares the agent's toggle count, the status read back and the log lines.
 * The expected rule is that a failed toggle or save is logged but the reset still returns success,
 * while a status that cannot be read is returned as an error.
 */
#include "tavro/services/plugins/ap_reset.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/testing/fake_agent.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/services/settings/settings_testing.h"
#include "tavro/services/settings_manager.h"
#include "tavro/services/testing/fake_core_services.h"

namespace tavro::services {
namespace {

class ApResetTest : public testing::StoreFixture {
 protected:
  static void SetUpTestSuite() {
    if (!PackageInitialised()) (void)InitPackage();
    // An error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(InitDeviceCrypt("0A1B2C3D-0000-4000-8000-0123456789AB"));
  }
  void SetUp() override {
    auto sm = NewSettingsManager(store_.get(), logger_);
    ASSERT_TRUE(sm.ok()) << sm.error().Text();
    settings_ = std::move(*sm);
    core_.settings = settings_.get();
    core_.agent = &agent_;
  }
  void SetStatus(bool active, bool error) {
    FeatureStatus st;
    st.set_feature(::services::ActiveProtection);
    st.set_active(active);
    st.set_error(error);
    st.set_reason(error ? "Kernel extension not loaded" : "");
    ASSERT_TRUE(settings_->SetFeatureStatus(st).ok());
  }
  // Matches the text together with its quotes, so "ap restarting" is not counted inside a longer
  // message that merely contains those words.
  size_t Logged(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log_out_->Lines()) n += l.find("\"" + text + "\"") != std::string::npos;
    return n;
  }

  std::unique_ptr<SettingsManager> settings_;
  testing::FakeAgent agent_;
  testing::FakeCoreServices core_;
};

TEST_F(ApResetTest, ReconcilesByTheStoredStatus) {
  struct Case {
    const char* name;
    bool active, error;
    int toggles;        // ToggleFeature calls expected
    bool error_after;   // the stored error flag afterwards
  } cases[] = {
      {"on but failed: started again", true, true, 1, true},
      {"off with a leftover error: cleared, not started", false, true, 0, false},
      {"healthy: left alone", true, false, 0, false},
      {"off and clean: left alone", false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatus(c.active, c.error);
    // The fake agent lives through all four cases and its counter keeps growing, so each case
    // looks at the difference.
    const int before = agent_.toggles();
    ASSERT_TRUE(ApResetState(RequestContext::Local(), core_, logger_).ok());
    EXPECT_EQ(agent_.toggles() - before, c.toggles);
    // Later rows would still see the first row's toggle in last_toggle(), so it is examined only
    // where a new one is expected.
    if (c.toggles > 0) {
      EXPECT_EQ(agent_.last_toggle().feature(), ::services::ActiveProtection);
      EXPECT_TRUE(agent_.last_toggle().active());
      EXPECT_TRUE(agent_.internal());
    }
    auto st = settings_->GetFeatureStatus(::services::ActiveProtection);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->active(), c.active) << "the choice is never changed";
    EXPECT_EQ(st->error(), c.error_after);
    if (!c.error_after) {
      EXPECT_EQ(st->reason(), "");
    }
  }
  // The log also spans the whole loop: one row of the four restarts, hence exactly one line.
  EXPECT_EQ(Logged("ap restarting"), 1u);
}

TEST_F(ApResetTest, FailuresAreLoggedAndTheResetStillSucceeds) {
  SetStatus(true, true);
  core_.agent = nullptr;
  EXPECT_TRUE(ApResetState(RequestContext::Local(), core_, logger_).ok());
  EXPECT_EQ(Logged("failed to turn ap on"), 1u);

  // The status has to be stored before saves are made to fail, because SetStatus asserts that its
  // own save succeeds.
  SetStatus(false, true);
  FailSaves(true);
  EXPECT_TRUE(ApResetState(RequestContext::Local(), core_, logger_).ok());
  EXPECT_EQ(Logged("failed to reset ap error state"), 1u);
}

TEST_F(ApResetTest, NoStatusIsTheOnlyError) {
  core_.settings = nullptr;
  EXPECT_EQ(ApResetState(RequestContext::Local(), core_, logger_).Text(), "get status failed");
}

}  // namespace
}  // namespace tavro::services
