#include "tavro/agent/profiler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/base/vars.h"

namespace tavro::agent {
namespace {

TEST(ProfilerTest, AddressWithoutHostIsLoopbackOnly) {
  EXPECT_EQ(ProfilerListenAddress(":6060"), std::make_pair(std::string("127.0.0.1"), 6060));
  EXPECT_EQ(ProfilerListenAddress("0.0.0.0:7"), std::make_pair(std::string("0.0.0.0"), 7));
  EXPECT_EQ(ProfilerListenAddress("[::1]:8"), std::make_pair(std::string("::1"), 8));
  EXPECT_EQ(ProfilerListenAddress("nonsense").second, -1);
}

TEST(ProfilerTest, ServesVarsInNameOrderAndRefusesMissingProfiles) {
  // Find a free port, then let the endpoint take it.
  httplib::Server probe;
  int port = probe.bind_to_any_port("127.0.0.1");
  probe.stop();
  ASSERT_GT(port, 0);
  base::PublishVar("zeta", [] { return std::string("1"); });
  base::PublishVar("alpha", [] { return std::string("{\"a\": 2}"); });
  base::PublishVar("scan_service", [] { return std::string(); });
  auto prof = NewProfiler(":" + std::to_string(port));
  // A second endpoint (a rebuilt generation) keeps the first one serving.
  auto again = NewProfiler(":" + std::to_string(port));
  httplib::Client cli("127.0.0.1", port);
  httplib::Result res;
  for (int i = 0; i < 100 && !(res = cli.Get("/debug/vars")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"alpha\": {\"a\": 2}, \"scan_service\": null, \"zeta\": 1}\n");
  auto trace = cli.Get("/debug/pprof/trace");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 501);
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto bad = cli.Get("/debug/pprof/profile?seconds=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  prof->Close();
}

}  // namespace
}  // namespace tavro::agent
