#include "tavro/cloud/device_identity.h"

#include <gtest/gtest.h>

#include "tavro/cloud/testing/state_fixture.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;

TEST(DeviceIdentityTest, CachedForSixtySecondsAndGatheredAgainAfterAFailure) {
  testing::StateFixture f;
  auto first = f.device.Get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->name, "host-1");
  EXPECT_EQ((*first)->logged_in_user, "ann");
  EXPECT_EQ((*first)->language, "en_US");
  EXPECT_EQ((*first)->domain, "");
  f.clock.Advance(10s);
  auto second = f.device.Get();
  EXPECT_EQ(second->get(), first->get());  // the same object
  EXPECT_EQ(f.host->calls, 1);
  f.clock.Advance(51s);
  EXPECT_NE(f.device.Get()->get(), first->get());
  EXPECT_EQ(f.host->calls, 2);

  f.clock.Advance(61s);
  f.host->error = base::Error::New("exit status 1");
  EXPECT_FALSE(f.device.Get().ok());
  f.host->error = base::Error();
  EXPECT_TRUE(f.device.Get().ok());  // no identity was kept: gathers again at once
  EXPECT_EQ(f.host->calls, 4);
}

}  // namespace
}  // namespace tavro::cloud
