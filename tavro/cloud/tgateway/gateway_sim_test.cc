/*
 * Runs the simulator on a free local port and calls it through a real gRPC stub, then compares the
 * answers with the lines in the request log. One test pins the order of reading the script and
 * logging the request, the other the way zero values appear in the log.
 */
#include "tavro/cloud/tgateway/gateway_sim.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "tavro/cloud/gateway.h"

namespace tavro::cloud::tgateway {
namespace {

using json = nlohmann::json;

// One running gateway with its client. Members are destroyed in reverse order, so the stub and the
// server go before the directory that holds their files.
struct Sim {
  explicit Sim(bool fifo_script = false) {
    o.script = dir.Path("script.json");
    o.log = dir.Path("requests.jsonl");
    // The FIFO must exist before the first call, or the gateway would find no script and answer
    // without waiting for the test.
    if (fifo_script) EXPECT_EQ(mkfifo(o.script.c_str(), 0600), 0);
    auto s = GatewaySim::Start(o);
    EXPECT_TRUE(s.ok());
    sim = std::move(*s);
    stub = gw::AgentService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(sim->port()), grpc::InsecureChannelCredentials()));
  }
  // Returns the logged requests in the order written. Only text ended by a newline counts, and a
  // missing log gives an empty list.
  std::vector<json> Logged() const {
    std::vector<json> out;
    base::Result<std::string> text = base::ReadFile(o.log);
    if (!text.ok()) return out;
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(json::parse(text->substr(start, end - start)));
    }
    return out;
  }

  base::testing::TempDir dir;
  Options o;
  std::unique_ptr<GatewaySim> sim;
  std::unique_ptr<gw::AgentService::Stub> stub;
};

// The script is a FIFO: the gateway's open for reading is what lets the
// test's open for writing return, so at that moment the test sees whether
// the request was logged before the script was read.
TEST(GatewaySimTest, TheScriptIsReadBeforeTheRequestIsLogged) {
  Sim s(/*fifo_script=*/true);
  gw::RegisterResponse resp;
  grpc::Status status;
  std::thread call([&] {
    grpc::ClientContext ctx;
    gw::RegisterRequest req;
    req.mutable_agentidentity()->set_siteuuid("site-1");
    status = s.stub->Register(&ctx, req, &resp);
  });
  // Blocks until the gateway opens the FIFO for reading.
  int fd = open(s.o.script.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A test that changed the script on seeing the request could have changed
  // this very answer.
  EXPECT_TRUE(s.Logged().empty());
  const std::string script = R"({"register": {"magicNumber": "m-1"}})";
  EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  // Closing the only writer gives the gateway its end of file; without it the read would not
  // finish and the join below would hang.
  close(fd);
  // status and resp are written by the call's thread, so they may be read only after the join.
  call.join();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.magicnumber(), "m-1");
  std::vector<json> logged = s.Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["call"], "Register");
  EXPECT_EQ(logged[0]["request"]["agentIdentity"]["siteUuid"], "site-1");
}

TEST(GatewaySimTest, TheLogPrintsFieldsHoldingZeroValues) {
  Sim s;
  {
    grpc::ClientContext ctx;
    gw::HeartbeatRequest req;
    req.set_status(gw::PROTECTED);
    gw::HeartbeatResponse resp;
    ASSERT_TRUE(s.stub->Heartbeat(&ctx, req, &resp).ok());
  }
  // Each round sets one member of the choice and leaves its other fields alone, so defaults such
  // as "QUICK" and 0 must show up in the log.
  for (int kind = 0; kind < 3; ++kind) {
    grpc::ClientContext ctx;
    gw::AgentEvent ev;
    if (kind == 0) ev.mutable_scanstatus()->set_status(gw::ScanStatus::SCAN_STARTED);
    if (kind == 1) ev.mutable_quarantinestatus()->set_action(gw::QuarantineAction::DELETE);
    if (kind == 2) ev.mutable_agentupdatestatus()->set_updatestatus(gw::AgentUpdateStatus::IN_PROGRESS);
    google::protobuf::Empty resp;
    ASSERT_TRUE(s.stub->SendAgentEvent(&ctx, ev, &resp).ok());
  }
  std::vector<json> logged = s.Logged();
  // One heartbeat and three agent events, logged in sending order because each call returns before
  // the next begins.
  ASSERT_EQ(logged.size(), 4u);
  json hb = logged[0]["request"];
  EXPECT_EQ(hb["status"], "PROTECTED");
  EXPECT_EQ(hb["needsReboot"], false);
  EXPECT_EQ(hb["policyUuid"], "");
  EXPECT_EQ(logged[1]["request"]["scanStatus"],
            (json{{"scanType", "QUICK"}, {"status", "SCAN_STARTED"}, {"scanPercent", 0}}));
  EXPECT_EQ(logged[2]["request"]["quarantineStatus"],
            (json{{"quarantineUuid", ""}, {"action", "DELETE"}, {"outcome", false}}));
  EXPECT_EQ(logged[3]["request"]["agentUpdateStatus"],
            (json{{"updateType", "SOFTWARE"}, {"updateStatus", "IN_PROGRESS"}}));
  // Only the event that was sent: the other members of the choice stay out.
  EXPECT_FALSE(logged[1]["request"].contains("quarantineStatus"));
}

}  // namespace
}  // namespace tavro::cloud::tgateway
