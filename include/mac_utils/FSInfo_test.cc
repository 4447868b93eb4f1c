/*
 * Runs FSInfo against a fake set of volumes: the start-up scan, later mount and removal
 * notifications, and the two early exits of the constructor. Notifications are handled on the
 * FSInfo thread, so expected changes are polled for, while expected non-changes are checked after
 * a fixed pause.
 */
#include "include/mac_utils/FSInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/Varrowin/testing/fake_volumes.h"

namespace {

using tavro::varrowin::FakeVolumes;

bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class FSInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = std::make_shared<FakeVolumes>();
    volumes_->Add({5, "/", FakeVolumes::Uuid(0x01, 0x02)});
    tavro::es::SetVolumeSource(volumes_);
  }
  void TearDown() override { tavro::es::SetVolumeSource(nullptr); }
  std::shared_ptr<FakeVolumes> volumes_;
};

TEST_F(FSInfoTest, StartupScanAndNotifications) {
  FSInfo fs;
  EXPECT_TRUE(fs.HasThread());
  // Starting values that differ from both expected halves show that the lookup really wrote them.
  uint64_t low = 7, high = 7;
  ASSERT_TRUE(fs.GetFSUUID(5, &low, &high));
  EXPECT_EQ(low, 0x0202020202020201ull);
  EXPECT_EQ(high, 0x0202020202020202ull);
  EXPECT_FALSE(fs.GetFSUUID(9, &low, &high));
  EXPECT_EQ(low, 0x0202020202020201ull);  // untouched

  // A volume mounted later, reported by its path.
  CFUUIDBytes u = FakeVolumes::Uuid(0x10);
  volumes_->Add({9, "/Volumes/USB", u});
  tavro::es::PostDiskDescriptionChanged(DADiskDescription{u, "/Volumes/USB"});
  ASSERT_TRUE(WaitFor([&] { return fs.GetFSUUID(9, &low, &high); }));
  // Two UUIDs differing only in the first byte are different volumes.
  CFUUIDBytes other = FakeVolumes::Uuid(0x11);
  tavro::es::PostDiskDisappeared(DADiskDescription{other, std::nullopt});
  // Network volumes are not reported at all.
  tavro::es::PostDiskDisappeared(DADiskDescription{u, std::nullopt, true, true});
  // Nothing observable marks an ignored notification, so the test gives the thread 50 ms to act
  // wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs.GetFSUUID(9, &low, &high));
  tavro::es::PostDiskDisappeared(DADiskDescription{u, std::nullopt});
  EXPECT_TRUE(WaitFor([&] { return !fs.GetFSUUID(9, &low, &high); }));
  // Volumes of the start-up scan have no reverse entry and stay.
  tavro::es::PostDiskDisappeared(DADiskDescription{FakeVolumes::Uuid(0x01, 0x02), std::nullopt});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs.GetFSUUID(5, &low, &high));
}

TEST_F(FSInfoTest, NoMountsOrNoSession) {
  volumes_->Remove("/");
  {
    FSInfo fs;
    // An empty mount list ends the constructor before it creates a session or a thread.
    EXPECT_FALSE(fs.HasThread());
  }
  volumes_->Add({5, "/", FakeVolumes::Uuid(0x01)});
  tavro::es::FailSessionCreate(1);
  FSInfo fs;
  EXPECT_FALSE(fs.HasThread());
  uint64_t low, high;
  // The scan runs before the session is created, so its entries can be looked up even without a
  // thread.
  EXPECT_TRUE(fs.GetFSUUID(5, &low, &high));
}

}  // namespace
