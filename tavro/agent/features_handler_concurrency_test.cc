// MonitorActivity over the real activity broadcaster: every client gets
// every event, and a client that stops taking events holds up nobody.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "core/log/writer.h"
#include "tavro/agent/features_handler.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/testing/fake_core_services.h"

namespace tavro::agent {
namespace {

using base::testing::Eventually;

class MonitorActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(services::testing::EnsurePackage()); }

  std::string Log() const { return log_out_->Text(); }

  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  services::testing::FakeCoreServices core_;
  TavroAgent agent_{HandlerDeps{&core_, log::Logger(log_out_, log::LoggerOptions{})}};
};

// One MonitorActivity call on its own thread, keeping what it receives.
// With `stall`, every Send waits until the call ends, as a write to a
// client that stopped reading does.
class Monitor {
 public:
  // `identity` empty: the agent's own context.
  Monitor(TavroAgent& agent, bool stall = false, const std::string& identity = "")
      : stream_(identity.empty() ? services::RequestContext::Local(done_) : services::RequestContext(identity, done_),
                [this, stall](const services::ActivityEvent& ev) {
          if (stall) {
            done_.Wait();
            return base::Error::New("stream closed");
          }
          std::lock_guard<std::mutex> l(mu_);
          got_.push_back(ev.observer().id());
          return base::Error();
        }) {
    thread_ = std::thread([this, &agent] {
      base::Error err = agent.MonitorActivity(services::Empty(), stream_);
      std::lock_guard<std::mutex> l(mu_);
      result_ = err ? err.Text() : "ok";
    });
  }
  ~Monitor() {
    done_.Cancel();
    thread_.join();
  }
  void End() { done_.Cancel(); }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  // "" while the call runs, "ok" or the error's text once it returned.
  std::string Result() {
    std::lock_guard<std::mutex> l(mu_);
    return result_;
  }

 private:
  base::Context done_;
  services::FuncStream<services::TavroAgent_MonitorActivityServer> stream_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::string result_;
  std::thread thread_;
};

void Publish(services::ActivityBroadcaster* b, const std::string& id) {
  auto ev = std::make_shared<services::ActivityEvent>();
  ev->mutable_observer()->set_id(id);
  ASSERT_TRUE(b->Submit(std::move(ev)));
}

TEST_F(MonitorActivityTest, MonitorActivityGivesEveryClientEveryEventInOrder) {
  auto a = std::make_unique<Monitor>(agent_);
  Monitor b(agent_);
  ASSERT_TRUE(Eventually([&] { return core_.Activity()->Listeners() == 2; }));
  for (const char* id : {"1", "2", "3"}) Publish(core_.Activity(), id);
  const std::vector<std::string> want = {"1", "2", "3"};
  ASSERT_TRUE(Eventually([&] { return a->Got() == want && b.Got() == want; }));
  // One client goes away; the other keeps receiving.
  a->End();
  ASSERT_TRUE(Eventually([&] { return a->Result() == "ok"; }));
  EXPECT_NE(Log().find("closing monitor - client gone"), std::string::npos);
  a.reset();
  Publish(core_.Activity(), "4");
  ASSERT_TRUE(Eventually([&] { return b.Got().size() == 4; }));
  EXPECT_EQ(core_.Activity()->Listeners(), 1u);
}

// Each stream holds threads: a caller gets kMaxMonitorsPerIdentity, all
// callers together kMaxMonitors, and a stream that ends frees its place.
TEST_F(MonitorActivityTest, MonitorActivityStreamsAreCappedPerIdentityAndInAll) {
  std::vector<std::unique_ptr<Monitor>> held;
  auto listeners = [&](size_t n) { return Eventually([&] { return core_.Activity()->Listeners() == n; }); };
  for (int i = 0; i < kMaxMonitorsPerIdentity; ++i) held.push_back(std::make_unique<Monitor>(agent_, false, "a"));
  ASSERT_TRUE(listeners(held.size()));
  {
    Monitor refused(agent_, false, "a");
    ASSERT_TRUE(Eventually([&] { return !refused.Result().empty(); }));
    EXPECT_EQ(refused.Result(), "too many activity monitors");
  }
  for (int i = kMaxMonitorsPerIdentity; i < kMaxMonitors; ++i) {
    held.push_back(std::make_unique<Monitor>(agent_, false, "c" + std::to_string(i / kMaxMonitorsPerIdentity)));
  }
  ASSERT_TRUE(listeners(kMaxMonitors));
  {
    Monitor refused(agent_, false, "newcomer");
    ASSERT_TRUE(Eventually([&] { return !refused.Result().empty(); }));
    EXPECT_EQ(refused.Result(), "too many activity monitors");
  }
  held.front()->End();
  ASSERT_TRUE(Eventually([&] { return held.front()->Result() == "ok"; }));
  ASSERT_TRUE(listeners(kMaxMonitors - 1));
  Monitor again(agent_, false, "a");
  ASSERT_TRUE(listeners(kMaxMonitors));
  EXPECT_EQ(again.Result(), "");
  EXPECT_NE(Log().find("too many activity monitors, refusing"), std::string::npos);
}

TEST_F(MonitorActivityTest, MonitorActivityDisconnectsAClientThatFallsTooFarBehind) {
  Monitor stalled(agent_, /*stall=*/true);
  Monitor reader(agent_);
  ASSERT_TRUE(Eventually([&] { return core_.Activity()->Listeners() == 2; }));
  // The publisher is never held up by the stalled client: every Submit
  // returns, the buffer overflows and the stalled call ends.
  const int n = static_cast<int>(kMonitorBuffer) + 2;
  for (int i = 0; i < n; ++i) Publish(core_.Activity(), std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return stalled.Result() == "monitor client too slow"; })) << stalled.Result();
  EXPECT_NE(Log().find("monitor client too slow, disconnecting"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return reader.Got().size() == static_cast<size_t>(n); }));
  ASSERT_TRUE(Eventually([&] { return core_.Activity()->Listeners() == 1; }));
}

TEST_F(MonitorActivityTest, MonitorActivityEndsWithTheSendError) {
  base::Context done;
  services::FuncStream<services::TavroAgent_MonitorActivityServer> broken(
      services::RequestContext::Local(done), [](const services::ActivityEvent&) { return base::Error::New("reset"); });
  std::string result;
  std::thread t([&] { result = agent_.MonitorActivity(services::Empty(), broken).Text(); });
  ASSERT_TRUE(Eventually([&] { return core_.Activity()->Listeners() == 1; }));
  Publish(core_.Activity(), "x");
  t.join();
  EXPECT_EQ(result, "reset");
  EXPECT_NE(Log().find("closing client monitor connection"), std::string::npos);
  EXPECT_EQ(core_.Activity()->Listeners(), 0u);
}

}  // namespace
}  // namespace tavro::agent
