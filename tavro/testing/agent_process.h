// Test fixture: the real tavro program on a fresh home, reached by a C++
// gRPC client over TLS.
//
// Make() lays out a home in a temporary folder as an installation: links to
// the built engine libraries and update tool, TLS material generated for
// this run only (a throw-away CA, the agent's certificate and key in the
// home's "tls" folder, and client certificates of that CA and of a foreign
// one), and a tavro.toml that logs at debug level to standard output, points
// the definitions update at the sample source of the build and serves the
// local service over TLS on a free loopback port. Start() runs the program
// and returns once the agent is ready (supervisor state 2); Stop() sends
// SIGINT and waits for the orderly stop. The home survives Stop, so a test
// may Start() again on it.
//
//   auto agent = tavro::testing::AgentProcess::Make();
//   ASSERT_TRUE(agent.ok()) << agent.error().Text();
//   ASSERT_FALSE((*agent)->Start());
//   auto stub = (*agent)->Stub();
//   grpc::ClientContext ctx;
//   services::Features f;
//   ASSERT_TRUE(stub->GetFeatures(&ctx, services::Empty(), &f).ok());
//
// The program's output (standard output and error together) is read all
// the time by a thread of the fixture, so a chatty agent never blocks on
// its pipe; Log() and WaitForLog() look at it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/error.h"
#include "tavro/services/schema/tavro.grpc.pb.h"

namespace tavro::services::testing {
class TestPki;
}  // namespace tavro::services::testing

namespace tavro::testing {

// Which certificate a client presents.
enum class ClientCert {
  kAgentCa,    // signed by the agent's CA, common name kClientName
  kNone,       // none at all
  kForeignCa,  // same name, signed by another CA
  kOtherName,  // signed by the agent's CA, common name OtherClientName()
};

struct AgentProcessOptions {
  // Where the definitions update fetches from; empty: the sample source of
  // the build ("file://<build>/share/defsrc").
  std::string defs_remote;
  // Appended to the generated tavro.toml (tables of its own).
  std::string extra_toml;
  // Command-line flags after "-ll debug" ("-gateway", "127.0.0.1:1").
  std::vector<std::string> args;
  // When set, the program starts with this as both its soft and hard limit
  // of open descriptors.
  unsigned open_files_limit = 0;
};

class AgentProcess {
 public:
  static base::Result<std::unique_ptr<AgentProcess>> Make(AgentProcessOptions options = {});
  // Kills a program still running and removes the home.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the program and waits until it is ready (supervisor state 2),
  // or with `wait_ready` false only until it serves RPC calls; an error
  // when it ended or did not get there within a minute (the log is in the
  // text).
  base::Error Start(bool wait_ready = true);
  // SIGINT and wait: the exit status as from waitpid (-1 when not running).
  int Stop();

  // A channel to the agent with the given client certificate.
  std::shared_ptr<grpc::Channel> Channel(ClientCert cert = ClientCert::kAgentCa) const;
  std::unique_ptr<::services::TavroAgent::Stub> Stub(ClientCert cert = ClientCert::kAgentCa) const;

  // Everything the program wrote so far (all its runs).
  std::string Log() const;
  // Waits until `text` has appeared `count` times in the output.
  bool WaitForLog(const std::string& text, int count = 1,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  int CountLog(const std::string& text) const;

  const std::string& Home() const { return home_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The common name of the client certificate of ClientCert::kAgentCa.
  static const char* ClientName();
  // The common name of the client certificate of ClientCert::kOtherName.
  static const char* OtherClientName();
  // A loopback port that was free a moment ago.
  static int FreeLoopbackPort();

 private:
  AgentProcess() = default;
  void ReadOutput(int fd);
  // Stops the simulated kernel this agent's protection loaded, if any.
  void UnloadOwnKernel();

  std::string home_;
  // The agent gets a simulated kernel of its own (socket, log and
  // configuration in its home) unless the test set one up.
  bool own_kernel_ = false;
  std::vector<std::string> args_;
  unsigned open_files_limit_ = 0;
  int port_ = 0;
  std::unique_ptr<services::testing::TestPki> pki_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  bool eof_ = true;
  std::thread reader_;
};

// One MonitorActivity call read on a thread of its own; with `read` false
// it never reads, as a client that stopped reading.
class ActivityMonitor {
 public:
  explicit ActivityMonitor(const AgentProcess& agent, bool read = true);
  ~ActivityMonitor();
  ActivityMonitor(const ActivityMonitor&) = delete;
  ActivityMonitor& operator=(const ActivityMonitor&) = delete;
  // The events received so far, in order.
  std::vector<::services::ActivityEvent> Events();

 private:
  std::unique_ptr<::services::TavroAgent::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<::services::ActivityEvent>> reader_;
  std::mutex mu_;
  std::vector<::services::ActivityEvent> events_;
  std::thread thread_;
};

}  // namespace tavro::testing
