#include "tavro/agent/profiler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/vars.h"

namespace tavro::agent {
namespace {

TEST(ProfilerTest, AddressWithoutHostIsLoopbackOnly) {
  EXPECT_EQ(ProfilerListenAddress(":6060"), std::make_pair(std::string("127.0.0.1"), 6060));
  EXPECT_EQ(ProfilerListenAddress("0.0.0.0:7"), std::make_pair(std::string("0.0.0.0"), 7));
  EXPECT_EQ(ProfilerListenAddress("[::1]:8"), std::make_pair(std::string("::1"), 8));
  EXPECT_EQ(ProfilerListenAddress("nonsense").second, -1);
}

TEST(ProfilerTest, ServesVarsInNameOrderAndRefusesMissingProfiles) {
  // Find a free port, then let the endpoint take it. The probe socket is
  // closed first: a second socket bound to the port would share its
  // connections.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    port = ntohs(a.sin_port);
  }
  ASSERT_GT(port, 0);
  base::PublishVar("zeta", [] { return std::string("1"); });
  base::PublishVar("alpha", [] { return std::string("{\"a\": 2}"); });
  base::PublishVar("scan_service", [] { return std::string(); });
  auto prof = NewProfiler(":" + std::to_string(port));
  // A second endpoint (a rebuilt generation) keeps the first one serving.
  auto again = NewProfiler(":" + std::to_string(port));
  httplib::Client cli("127.0.0.1", port);
  httplib::Result res = cli.Get("/debug/vars");
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = cli.Get("/debug/vars");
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
  // Close leaves the listener serving; only the end of the process stops it.
  EXPECT_TRUE(cli.Get("/debug/vars"));
  StopProfilerEndpoint();
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/debug/vars"));
}

}  // namespace
}  // namespace tavro::agent
