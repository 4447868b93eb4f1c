#include "tavro/cloud/device_identity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/testing/eventually.h"
#include "tavro/cloud/testing/agent_fixture.h"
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

// Host text with bytes that are not UTF-8 (a host name, a DMI product
// name) reaches the gateway with U+FFFD in their place: the gateway cannot
// parse a message that is not UTF-8 and the agent would never register.
TEST(DeviceIdentityTest, InvalidBytesReachTheGatewayAsReplacementCharacters) {
  testing::AgentFixture f;
  platform::HostDescription d;
  d.name = "mac\xff" "book";
  d.computer_type = "Virtual \xc3(Machine";
  d.os_name = "Debian\xe2\x82";
  d.domain = "corp\xc0\xaf";
  d.mac_and_ip = {{"02:00:00:00:00:01", "10.0.0.2"}};
  f.host->description = d;
  f.Script({{"register", {{"identity", {{"tenantUuid", "tenant-1"}, {"siteUuid", "site-1"}, {"agentUuid", "agent-1"}}}}}});
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(base::testing::Eventually([&] { return f.Calls().size() >= 2; })) << f.log.sink->Text();
  std::vector<nlohmann::json> reqs = f.Requests();
  for (const nlohmann::json& r : {reqs[0], reqs[1]}) {
    const nlohmann::json& device = r["request"]["deviceIdentity"];
    EXPECT_EQ(device["name"], "mac\uFFFDbook");
    EXPECT_EQ(device["computerType"], "Virtual \uFFFD(Machine");
    EXPECT_EQ(device["osName"], "Debian\uFFFD\uFFFD");
    EXPECT_EQ(device["domain"], "corp\uFFFD\uFFFD");
  }
  EXPECT_EQ(f.agent->state().AgentIdentity().agent_uuid, "agent-1");
}

// A host whose description hangs until released, as a hung tool would.
class HangingHost : public platform::HostInfo {
 public:
  base::Result<platform::HostDescription> Describe() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hang_; });
    platform::HostDescription d;
    d.name = "host-" + std::to_string(calls_);
    return d;
  }
  void Hang(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = on;
    cv_.notify_all();
  }
  void WaitForCall(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  int calls_ = 0;
};

TEST(DeviceIdentityTest, AHangingGatheringHoldsUpNoCallerThatHasAnIdentity) {
  auto host = std::make_shared<HangingHost>();
  base::FakeClock clock{base::Time::FromUnix(0x65a0bc00)};
  DeviceIdentityCache cache{DeviceIdentityCache::Sources{host, nullptr, nullptr, &clock}};
  auto first = cache.Get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->name, "host-1");

  clock.Advance(61s);
  host->Hang(true);
  base::Result<std::shared_ptr<const DeviceIdentity>> gathered = base::Error::New("not yet");
  std::thread gatherer([&] { gathered = cache.Get(); });
  host->WaitForCall(2);
  // While the tools hang, another caller gets the identity being replaced
  // at once instead of waiting on the cache.
  std::atomic<bool> answered{false};
  std::shared_ptr<const DeviceIdentity> meanwhile;
  std::thread other([&] {
    auto r = cache.Get();
    if (r.ok()) meanwhile = *r;
    answered = true;
  });
  EXPECT_TRUE(base::testing::Eventually([&] { return answered.load(); }));
  host->Hang(false);
  gatherer.join();
  other.join();
  EXPECT_EQ(meanwhile.get(), first->get());
  ASSERT_TRUE(gathered.ok());
  EXPECT_EQ((*gathered)->name, "host-2");
  EXPECT_EQ(cache.Get()->get(), gathered->get());
}

}  // namespace
}  // namespace tavro::cloud
