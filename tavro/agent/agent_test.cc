// The AP manager as the service object configures it from the agent
// section: the suppression window and the application table that makes
// exclude_bundles match real processes.
#include "tavro/agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "tavro/services/testing/fake_core_services.h"

namespace tavro::agent {
namespace {

namespace fs = std::filesystem;

TEST(ApManagerOptionsFor, SuppressIsPassedOnZeroIncluded) {
  struct Case {
    std::chrono::nanoseconds configured, want;
  };
  // The manager itself raises anything below one second to one second; a
  // zero must reach it as zero, not become the ten-second default.
  for (const Case& c : {Case{std::chrono::seconds(0), std::chrono::seconds(0)},
                        Case{std::chrono::seconds(3), std::chrono::seconds(3)},
                        Case{std::chrono::seconds(10), std::chrono::seconds(10)}}) {
    ApManagerConfig config;
    config.suppress = c.configured;
    // On failure the value is printed in nanoseconds, so the three-second case shows as
    // 3000000000.
    EXPECT_EQ(ApManagerOptionsFor(config).suppress, c.want) << c.configured.count();
  }
}

// A process started from `exe`; killed and reaped on destruction.
class Child {
 public:
  // Returns when /proc shows the child running `exe`, or after 2000 polls of one millisecond,
  // roughly two seconds at least. Until exec succeeds the link still names the test binary, and a
  // check by executable path would judge the wrong program. The argument "30" makes a copy of
  // sleep stay alive while the checks run.
  explicit Child(const std::string& exe) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the kernel shows the new executable.
    for (int i = 0; i < 2000; ++i) {
      // With an error code, a link that cannot be read yields an empty path and another poll
      // instead of an exception.
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == exe) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs two real processes from the same install folder and asks a fresh manager about both under
// each table, so that the table entry is the only thing that can tell them apart.
TEST(ApManagerOptionsFor, ApplicationTableVouchesForTheListedInstalledExecutables) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installed executables must belong to root";
  base::testing::TempDir install("tavro-install");
  const std::string apps = install.path() + "/Tavro.app";
  ASSERT_EQ(::mkdir(apps.c_str(), 0755), 0);
  const std::string client = apps + "/client";
  const std::string other = apps + "/other";
  // Both files are copies of the same program, so they differ in path but not in content.
  for (const std::string& exe : {client, other}) {
    fs::copy_file("/bin/sleep", exe);
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }
  // Declared after `install`, the children are killed and reaped before the folder object is
  // destroyed.
  Child listed(client);
  Child unlisted(other);

  ApManagerConfig config;
  config.exclude_bundles = {"com.tavro.macos.client"};
  config.install_dir = install.path();
  struct Case {
    const char* name;
    std::map<std::string, std::string> table;
    // The first half of the pair Filter should return for the listed child; the verdict half is
    // kVerdictNone in every case.
    bool listed_filtered;
  };
  // Only the second case satisfies both conditions: the table maps the client's path to a bundle,
  // and that bundle is in exclude_bundles. In the third the path is found, but com.example.other
  // is not excluded, so the expected answer is false.
  const Case cases[] = {
      {"empty table: nobody is vouched for", {}, false},
      {"listed client", {{client, "com.tavro.macos.client"}}, true},
      {"listed under another bundle", {{client, "com.example.other"}}, false},
  };
  for (const Case& c : cases) {
    config.applications = c.table;
    ApManagerOptions o = ApManagerOptionsFor(config);
    o.logger = log::Logger();
    auto m = ApManager::New(nullptr, o);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ((*m)->Filter(listed.pid(), "/Users/a/infected.bin", 0), std::make_pair(c.listed_filtered, kVerdictNone))
        << c.name;
    // The second child is in no table, so lying inside the install folder must not be enough to
    // get it filtered.
    EXPECT_EQ((*m)->Filter(unlisted.pid(), "/Users/a/infected.bin", 0), std::make_pair(false, kVerdictNone)) << c.name;
    (*m)->Close();
  }
}

// Serving that cannot happen is logged, not silent.
TEST(AgentTest, StartOfAStoppedServerLogsTheServeFailure) {
  base::testing::TempDir home("tavro-agent");
  auto out = std::make_shared<log::MemoryWriter>();
  log::Environment env;
  env.stdout_writer = out;
  // The service is set to write to Stdout, which the environment replaces with the memory writer,
  // so the test can search the log text afterwards.
  auto logs = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, env);
  ASSERT_TRUE(logs.ok()) << logs.error().Text();
  services::testing::FakeCoreServices core;
  // The fake core only points at the log service, so `logs` has to stay alive for as long as the
  // agent uses it.
  core.log = &*logs;
  EndpointConfig endpoint;
  endpoint.addr_type = "unix";
  endpoint.address = home.path() + "/agent.sock";
  endpoint.ssl = false;
  auto agent = NewTavroAgent(&core, nullptr, &endpoint, home.path());
  ASSERT_TRUE(agent.ok()) << agent.error().Text();
  (*agent)->Stop();
  // An Error that converts to false means success: Start must report none even though the server
  // is already stopped, which leaves the log line as the only sign.
  EXPECT_FALSE((*agent)->Start());
  EXPECT_NE(out->Text().find("\"msg\":\"grpc serve failed\""), std::string::npos) << out->Text();
  // Closing after Stop must succeed as well. The agent's destructor then goes through Stop and
  // Close once more, with the server already released.
  EXPECT_FALSE((*agent)->Close());
}

}  // namespace
}  // namespace tavro::agent
