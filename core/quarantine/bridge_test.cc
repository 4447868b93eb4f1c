/*
 * Checks the bridge from both sides: loading a real library file by path, and driving a fake that
 * records the calls it receives. The recorded list shows whether a call got past the null checks
 * and in which order the calls arrived.
 */
#include "core/quarantine/bridge.h"

#include <gtest/gtest.h>

#include "core/quarantine/fake_quar_lib.h"

namespace tavro::quarantine {
namespace {

TEST(QuarantineBridgeTest, LoadsTheStandInByPath) {
  // The temporary string lives until the end of the full expression, so its c_str() is valid for
  // the whole load.
  std::unique_ptr<QuarLib> sdk = GoQuarSDKLoad((std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib").c_str());
  ASSERT_NE(sdk, nullptr);
  GoQuarSDKUnload(sdk);
  EXPECT_EQ(sdk, nullptr);
  GoQuarSDKUnload(sdk);  // a null record is ignored
  EXPECT_EQ(GoQuarSDKLoad(nullptr), nullptr);
  EXPECT_EQ(GoQuarSDKLoad("/nonexistent/libqxquar.dylib"), nullptr);
}

TEST(QuarantineBridgeTest, NullRecordHandleOrArgumentGivesTen) {
  FakeQuarLib fake;
  // Any non-null value serves as a handle here, since the bridge compares handles with null and
  // never follows them.
  QUAR_HANDLE store = reinterpret_cast<QUAR_HANDLE>(&fake);
  QUAR_ENUM_HANDLE en = reinterpret_cast<QUAR_ENUM_HANDLE>(&fake);
  QuarData* rec = nullptr;
  QUAR_HANDLE out = nullptr;
  EXPECT_EQ(GoQuarCreate(nullptr, "/q", &out), kBridgeNullStatus);
  EXPECT_EQ(GoQuarCreate(&fake, nullptr, &out), kBridgeNullStatus);
  EXPECT_EQ(GoQuarAddFile(&fake, nullptr, "/p", "t", 3, 0, nullptr, &rec), kBridgeNullStatus);
  EXPECT_EQ(GoQuarAddFile(&fake, store, nullptr, "t", 3, 0, nullptr, &rec), kBridgeNullStatus);
  EXPECT_EQ(GoQuarEnumCreate(nullptr, store, &en), kBridgeNullStatus);
  EXPECT_EQ(GoQuarEnumNext(&fake, nullptr, &rec), kBridgeNullStatus);
  EXPECT_EQ(GoQuarGetData(&fake, store, "id", nullptr), kBridgeNullStatus);
  EXPECT_EQ(GoQuarGetData(&fake, store, nullptr, &rec), kBridgeNullStatus);
  EXPECT_EQ(GoQuarRestoreFile(&fake, store, "id", nullptr, 4, nullptr), kBridgeNullStatus);
  EXPECT_EQ(GoQuarSetExtraData(&fake, nullptr, "id", "x", 1), kBridgeNullStatus);
  EXPECT_EQ(GoQuarSetStringOption(nullptr, store, QUAR_OPT_MAX_STORAGE, "1"), kBridgeNullStatus);
  EXPECT_EQ(GoQuarSetStringOption(&fake, nullptr, QUAR_OPT_MAX_STORAGE, "1"), kBridgeNullStatus);
  EXPECT_EQ(GoQuarSetStringOption(&fake, store, QUAR_OPT_MAX_STORAGE, nullptr), kBridgeNullStatus);
  // These three return nothing, so only the empty call list below shows that they stopped at the
  // null.
  GoQuarReleaseData(&fake, store, nullptr);
  GoQuarEnumDelete(&fake, store, nullptr);
  GoQuarDelete(&fake, nullptr);
  // Every call above had one null too many, so none may have reached the library.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(QuarantineBridgeTest, CreatePassesSizeEightAndTheFolder) {
  struct Recorder : FakeQuarLib {
    // A copy, because the parameters are a local of GoQuarCreate and are gone when the test looks
    // at them.
    QuarCreateParams seen{};
    QUAR_STATUS CreateEx(QUAR_HANDLE* store, const QuarCreateParams* p) override {
      seen = *p;
      // Passing on to the base records the call and hands out a handle, which GoQuarCreate needs
      // for its second step.
      return FakeQuarLib::CreateEx(store, p);
    }
  } fake;
  QUAR_HANDLE out = nullptr;
  ASSERT_EQ(GoQuarCreate(&fake, "/var/q", &out), QUAR_OK);
  EXPECT_EQ(fake.seen.nStructSize, 8);
  EXPECT_EQ(fake.seen.nFlags, 0);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"CreateEx", "SetStringOption 1 /var/q"}));
  EXPECT_NE(out, nullptr);
}

}  // namespace
}  // namespace tavro::quarantine
