// The real tavro program, started with its home in a temp folder (never
// the /Library folders), observed from outside: output, exit status and
// reaction to signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

extern char** environ;

namespace {

using tavro::base::testing::TempDir;

// A running tavro with its standard output and error captured.
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // The home is laid out as an installation: the update tool beside the
    // agent is the stand-in, and the engine libraries are linked in.
    if (auto home = env.find("TAVRO_AGENT_HOME"); home != env.end()) {
      std::error_code ec;
      std::filesystem::create_symlink(std::string(TAVRO_BIN_DIR) + "/tupdate", home->second + "/tupdate", ec);
      LinkEngines(home->second);
      if (std::find(args.begin(), args.end(), "-version") == args.end() &&
          std::find(args.begin(), args.end(), "--version") == args.end()) {
        GiveEndpoint(home->second);
      }
    }
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("TAVRO_", 0) != 0 && std::string(*e).rfind("AP_TEST_SOURCE=", 0) != 0) {
        envs.push_back(*e);
      }
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::string bin = std::string(TAVRO_BIN_DIR) + "/tavro";
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Agent() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Reads output until `text` has appeared `count` times in stdout or the
  // program ended; a generous limit only guards against a hang.
  bool WaitFor(const std::string& text, int count = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Count(out_, text) < count) {
      if (!Pump(deadline)) return Count(out_, text) >= count;
    }
    return true;
  }

  // Reads output until `text` appears after the last `anchor`.
  bool WaitForAfterLast(const std::string& anchor, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto seen = [&] {
      const size_t a = out_.rfind(anchor);
      return a != std::string::npos && out_.find(text, a) != std::string::npos;
    };
    while (!seen()) {
      if (!Pump(deadline)) return seen();
    }
    return true;
  }

  // Exit status as from waitpid, after all output was read.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Pump(deadline)) {
    }
    // A program that hangs fails the test instead of hanging it.
    if (status_ < 0 && !(out_eof_ && err_eof_)) kill(pid_, SIGKILL);
    if (status_ < 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = st;
    }
    return status_;
  }

  // The exit status once the program ended within `d`, else -1.
  int WaitExit(std::chrono::nanoseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!(out_eof_ && err_eof_) && Pump(deadline)) {
    }
    if (!(out_eof_ && err_eof_)) return -1;
    return Wait();
  }

  // An installed agent finds the engine libraries in its install folder,
  // which is the home here: the built ones are linked in unless the test
  // put something there itself.
  static void LinkEngines(const std::string& home) {
    std::error_code ec;
    for (const auto& lib : std::filesystem::directory_iterator(TAVRO_LIB_DIR, ec)) {
      if (lib.path().extension() != ".dylib") continue;
      const std::filesystem::path link = std::filesystem::path(home) / lib.path().filename();
      if (!std::filesystem::exists(std::filesystem::symlink_status(link))) {
        std::filesystem::create_symlink(lib.path(), link, ec);
      }
    }
  }

  // Every agent gets a local service of its own: a socket in its home,
  // unless the test's tavro.toml names an endpoint itself. The default
  // endpoint is one TCP port with TLS material that these homes lack.
  static void GiveEndpoint(const std::string& home) {
    const std::string toml = home + "/tavro.toml";
    std::string text;
    {
      std::ifstream in(toml);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    if (text.find("[agent]") != std::string::npos) return;
    std::ofstream out(toml, std::ios::app);
    out << (text.empty() || text.back() == '\n' ? "" : "\n") << "[agent]\naddr_type = \"unix\"\naddress = \""
        << home << "/agent.sock\"\nssl = false\n";
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static int Count(const std::string& s, const std::string& t) {
    int n = 0;
    for (size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + t.size())) ++n;
    return n;
  }
  // Reads what is there; false once both pipes are closed or time is up.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    if (out_eof_ && err_eof_) return false;
    pollfd fds[2] = {{out_eof_ ? -1 : out_fd_, POLLIN, 0}, {err_eof_ ? -1 : err_fd_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_eof_ : err_eof_) = true;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_eof_ = false, err_eof_ = false;
  std::string out_, err_;
  int status_ = -1;
};

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A tavro.toml that sends the "default" log service to standard output as
// JSON lines, so the tests read the log from the pipe.
constexpr const char* kStdoutLog = "[[services.log.service]]\nservice = \"default\"\ntype = \"Stdout\"\n";

// The log lines with message `msg`, in order.
std::vector<std::string> Lines(const std::string& out, const std::string& msg) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The output without the lines of the engine bridges' own loggers, which
// log their library's load and unload in every generation.
std::string WithoutBridges(const std::string& out) {
  std::istringstream in(out);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.find("\"svc\":\"quarsvc\"") == std::string::npos &&
        line.find("\"svc\":\"updsvc\"") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

// Position of the `n`th (from 0) line with message `msg`, npos if missing.
size_t LinePos(const std::string& out, const std::string& msg, int n = 0) {
  size_t p = std::string::npos;
  for (int i = 0; i <= n; ++i) {
    p = out.find("\"msg\":\"" + msg + "\"", p == std::string::npos ? 0 : p + 1);
    if (p == std::string::npos) return p;
  }
  return p;
}

// A TCP port nobody listens on right now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// GET `path` on the loopback port, retried while the listener comes up.
httplib::Result Get(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  httplib::Result res = cli.Get(path);
  for (int i = 0; i < 200 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    res = cli.Get(path);
  }
  return res;
}

int Threads(pid_t pid) {
  return static_cast<int>(std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"), {}));
}

TEST(TavroBinaryTest, VersionPrintsTwoLinesAndExits) {
  TempDir home;
  Agent a({"-version"}, {{"TAVRO_AGENT_HOME", home.path()}});
  int st = a.Wait();
  EXPECT_TRUE(ExitedWith(st, 0)) << st;
  std::string want_prefix = "using  " + home.path() + " as agent home\nTAVRO Agent\nVersion ";
  EXPECT_EQ(a.out().substr(0, want_prefix.size()), want_prefix) << a.out();
  EXPECT_EQ(a.err(), "");
}

TEST(TavroBinaryTest, VersionComesFromTheVersionFile) {
  TempDir home;
  home.Write("app.ver", "APP_VERSION=2.1.0\nAPP_BUILD=77\nAPP_COMMIT=\"a1b2\"\n");
  Agent a({"--version"}, {{"TAVRO_AGENT_HOME", home.path()}});
  EXPECT_TRUE(ExitedWith(a.Wait(), 0));
  EXPECT_EQ(a.out(), "using  " + home.path() + " as agent home\nTAVRO Agent\nVersion 2.1.0.77\n");
  // Nothing was created in the home besides the engine links put there.
  int made = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path())) made += !e.is_symlink();
  EXPECT_EQ(made, 1);
}

TEST(TavroBinaryTest, CommandLineErrorsPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-ll", "verbose"},
       "invalid value \"verbose\" for flag -ll: Unknown Level String: 'verbose', defaulting to NoLevel\n"},
      {{"-code"}, "flag needs an argument: -code\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir home;
    Agent a(c.args, {{"TAVRO_AGENT_HOME", home.path()}});
    EXPECT_TRUE(ExitedWith(a.Wait(), 2));
    EXPECT_EQ(a.err().substr(0, a.err().find("Usage of tavro:")), c.err);
    EXPECT_NE(a.err().find("\tagent gateway uses ssl\n"), std::string::npos) << a.err();
    EXPECT_EQ(a.out(), "using  " + home.path() + " as agent home\n");
  }
}

TEST(TavroBinaryTest, BadConfigurationEndsWithStatus1AndNoLineEnd) {
  TempDir home;
  home.Write("tavro.toml", "[services.scan.sdk]\nscan_timeout = \"30s\"\n");
  Agent a({}, {{"TAVRO_AGENT_HOME", home.path()}});
  EXPECT_TRUE(ExitedWith(a.Wait(), 1));
  EXPECT_EQ(a.out(), "using  " + home.path() +
                         " as agent home\nconfiguration load failed: toml: line 2 (last key "
                         "\"services.scan.sdk.scan_timeout\"): incompatible types: TOML value has type "
                         "string; destination has type duration");
}

TEST(TavroBinaryTest, SyntaxErrorInConfiguration) {
  TempDir home;
  home.Write("tavro.toml", "[agent\n");
  Agent a({}, {{"TAVRO_AGENT_HOME", home.path()}});
  EXPECT_TRUE(ExitedWith(a.Wait(), 1));
  std::string want = "configuration load failed: toml: line 1";
  EXPECT_NE(a.out().find(want), std::string::npos) << a.out();
  EXPECT_NE(a.out().back(), '\n');
}

TEST(TavroBinaryTest, InterruptStopsCleanlyWithStatus0) {
  TempDir home;
  Agent a({"-i"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  // The working folder is the agent home.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(a.pid()) + "/cwd").string(), home.path());
  a.Signal(SIGINT);
  int st = a.Wait();
  EXPECT_TRUE(ExitedWith(st, 0)) << st << a.err();
}

// The whole content of a file, "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The JSON record `key` of area svccfg wherever the agent keeps its store
// under `home`; "" when there is none.
std::string StoredRecord(const std::string& home, const std::string& key) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (e.path().filename() == key + ".json" && e.path().parent_path().filename() == "svccfg") {
      return ReadAll(e.path());
    }
  }
  return "";
}

// A fresh home gets the access-control record at the first start: one
// member, the device-encrypted state as lower-case hexadecimal text.
TEST(TavroBinaryTest, FreshHomeGetsTheAccessControlRecord) {
  TempDir home;
  Agent a({"-i"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  const std::string record = StoredRecord(home.path(), "acs");
  EXPECT_TRUE(std::regex_match(record, std::regex("\\{\n  \"l\": \"([0-9a-f]{2})+\"\n \\}\n"))) << record;
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
}

// A fresh home gets the settings record of the defaults at the first start,
// every option member written out.
TEST(TavroBinaryTest, FreshHomeGetsTheDefaultSettingsRecord) {
  TempDir home;
  Agent a({"-i"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  EXPECT_EQ(StoredRecord(home.path(), "settings"),
            ReadAll(std::string(TAVRO_SETTINGS_TESTDATA) + "/settings_defaults.json"));
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
}

TEST(TavroBinaryTest, Usr1RebuildsThenInterruptStops) {
  TempDir home;
  home.Write("app.ver", "X_VERSION=1.0.0\nX_PACKAGE=\"TAVRO Business\"\n");
  home.Write("tavro.toml", kStdoutLog);
  Agent a({"-code", "500", "-ll", "debug"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out();
  a.Signal(SIGUSR1);
  ASSERT_TRUE(a.WaitFor("product identity", 2)) << a.out();
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
  // The managed edition from the version file, then the code flag.
  EXPECT_NE(a.out().find("\"name\":\"TAVRO Business\",\"sku\":\"TBE\",\"prod_code\":\"500\","
                         "\"prod_code_upd\":\"500\""),
            std::string::npos)
      << a.out();
  // Same process, a second generation started only after the first one's
  // orderly stop.
  const std::string out = WithoutBridges(a.out());
  std::vector<std::string> starts = Lines(out, "tavro starting");
  ASSERT_EQ(starts.size(), 2u) << out;
  std::string pid = "\"pid\":" + std::to_string(a.pid()) + ",";
  EXPECT_NE(starts[0].find(pid), std::string::npos) << starts[0];
  EXPECT_NE(starts[1].find(pid), std::string::npos) << starts[1];
  size_t closing = LinePos(out, "closing");
  ASSERT_NE(closing, std::string::npos) << out;
  EXPECT_LT(LinePos(out, "product identity"), closing);
  EXPECT_LT(closing, LinePos(out, "tavro starting", 1));
  EXPECT_NE(out.find("{\"lvl\":\"debug\",\"pid\":" + std::to_string(a.pid()) +
                         ",\"svc\":\"core\",\"ts\":"),
            std::string::npos)
      << out;
  // The second generation stops too, after its start lines.
  EXPECT_LT(LinePos(out, "product identity", 1), LinePos(out, "closing", 1));
}

TEST(TavroBinaryTest, Usr2IsTakenAndInterruptStillStops) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  Agent a({}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity"));
  a.Signal(SIGUSR2);  // unmanaged: taken by the wait loop, nothing happens
  // A signal that finds the queue of one full is dropped, so the interrupt
  // is repeated until the agent ends.
  int st = -1;
  for (int i = 0; i < 60 && st < 0; ++i) {
    a.Signal(SIGINT);
    st = a.WaitExit(std::chrono::seconds(1));
  }
  EXPECT_TRUE(ExitedWith(st, 0)) << st << a.err();
  // On the "default" logger (lines without a service name) the home line,
  // "tavro starting" and "product identity": nothing for the SIGUSR2.
  std::istringstream in(a.out());
  int lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.find("\"svc\":") == std::string::npos;
  EXPECT_EQ(lines, 3) << a.out();
}

TEST(TavroBinaryTest, TermEndsWithoutOrderlyStop) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  Agent a({"-ll", "debug"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity"));
  a.Signal(SIGTERM);
  int st = a.Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(LinePos(a.out(), "closing"), std::string::npos) << a.out();
}

TEST(TavroBinaryTest, InterruptRunsTheOrderlyStop) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  Agent a({"-ll", "debug"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity"));
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
  std::vector<std::string> closing = Lines(WithoutBridges(a.out()), "closing");
  ASSERT_EQ(closing.size(), 1u) << a.out();
  EXPECT_NE(closing[0].find("\"svc\":\"core\""), std::string::npos);
  // The store of the generation was created in the home.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/cdb")) << a.out();
  // The quarantine store and the updater were opened, and closed again.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/qdb")) << a.out();
  for (const char* svc : {"quarsvc", "updsvc"}) {
    for (const char* msg : {"created", "closed"}) {
      int n = 0;
      for (const std::string& l : Lines(a.out(), msg)) n += l.find(std::string("\"svc\":\"") + svc + "\"") != std::string::npos;
      EXPECT_EQ(n, 1) << svc << " " << msg << "\n" << a.out();
    }
  }
}

TEST(TavroBinaryTest, StartLinesOfAManagedAgentWithProfiler) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  home.Write("tcloud.toml", "[gateway]\ngateway_url = \"gw.example:18083\"\nssl = true\n");
  int port = FreePort();
  std::string prof = ":" + std::to_string(port);
  Agent a({"-prof", prof, "-site", "site-1", "-gateway", "gw.cmd:1", "-ssl_gateway"},
          {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
  const std::string& out = a.out();
  // Order of the start lines.
  size_t starting = LinePos(out, "tavro starting"), gateway = LinePos(out, "gateway configuration"),
         profiler = LinePos(out, "started profiler"), product = LinePos(out, "product identity");
  ASSERT_NE(starting, std::string::npos) << out;
  EXPECT_LT(starting, gateway);
  EXPECT_LT(gateway, profiler);
  EXPECT_LT(profiler, product);
  EXPECT_NE(product, std::string::npos);
  // Fields, in order.
  std::string pid = std::to_string(a.pid()), ppid = std::to_string(getpid());
  std::regex start_re("\\{\"lvl\":\"info\",\"pid\":" + pid + ",\"pid\":" + pid + ",\"ppid\":" + ppid +
                      ",\"version\":\"[0-9]+\\.[0-9]+\\.[0-9]+\",\"build\":\"[0-9]+\",\"built\":\"[^\"]*\","
                      "\"managed\":true,\"ts\":[0-9]+,\"msg\":\"tavro starting\"\\}");
  EXPECT_TRUE(std::regex_match(Lines(out, "tavro starting").at(0), start_re)) << out;
  // The command line's gateway and TLS switch win over the file's.
  EXPECT_NE(out.find("\"gateway\":\"gw.cmd:1\",\"ssl\":true,\"ts\":"), std::string::npos) << out;
  EXPECT_NE(out.find("\"addr\":\"" + prof + "\",\"ts\":"), std::string::npos) << out;
  EXPECT_NE(out.find("\"name\":\"TAVRO Personal\",\"sku\":\""), std::string::npos) << out;
}

TEST(TavroBinaryTest, UnmanagedAgentWithoutProfilerLogsNeither) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  // A gateway without a site is not managed.
  Agent a({"-gateway", "gw:1"}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0));
  EXPECT_NE(a.out().find("\"managed\":false"), std::string::npos) << a.out();
  EXPECT_EQ(LinePos(a.out(), "gateway configuration"), std::string::npos);
  EXPECT_EQ(LinePos(a.out(), "started profiler"), std::string::npos);
}

TEST(TavroBinaryTest, ServicesFailToInitialize) {
  struct Case {
    const char* name;
    bool make_file;
    std::string want;
  } cases[] = {
      {"missing plugins folder", false, "stat %s: no such file or directory"},
      {"plugins names a file", true, "invalid location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string plugins = home.path() + "/plugins";
    if (c.make_file) home.Write("plugins", "x");
    home.Write("tavro.toml", std::string(kStdoutLog) + "[services]\nplugins = \"" + plugins + "\"\n");
    Agent a({}, {{"TAVRO_AGENT_HOME", home.path()}});
    EXPECT_TRUE(ExitedWith(a.Wait(), 1));
    std::string want = c.want;
    if (size_t p = want.find("%s"); p != std::string::npos) want.replace(p, 2, plugins);
    EXPECT_EQ(a.out(), "using  " + home.path() + " as agent home\nfailed to initialize services: " + want);
  }
}

TEST(TavroBinaryTest, UnmanagedAgentWithoutItsUpdateToolDoesNotStart) {
  TempDir home;
  home.Write("tavro.toml", std::string(kStdoutLog) + "[services.app_update]\nupdate_cmd = \"" + home.path() +
                               "/none\"\n");
  Agent a({}, {{"TAVRO_AGENT_HOME", home.path()}});
  EXPECT_TRUE(ExitedWith(a.Wait(), 1));
  // The services built before it log their own lines; only the agent's count.
  std::string plain;
  std::istringstream lines(a.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '{') continue;
    if (!plain.empty()) plain += "\n";
    plain += line;
  }
  EXPECT_EQ(plain, "using  " + home.path() + " as agent home\nfailed to initialize services: invalid tupdate location");
}

TEST(TavroBinaryTest, DebugVarsInOrderAndAfterARebuild) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  int port = FreePort();
  Agent a({"-prof", ":" + std::to_string(port)}, {{"TAVRO_AGENT_HOME", home.path()}});
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  auto check = [&] {
    httplib::Result res = Get(port, "/debug/vars");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string& body = res->body;
    size_t cmdline = body.find("\"cmdline\": [\"" + std::string(TAVRO_BIN_DIR) + "/tavro\", \"-prof\"");
    size_t memstats = body.find("\"memstats\": {");
    size_t scan = body.find("\"scan_service\": null");
    EXPECT_EQ(body.front(), '{');
    EXPECT_NE(cmdline, std::string::npos) << body;
    EXPECT_LT(cmdline, memstats) << body;
    EXPECT_LT(memstats, scan) << body;
    EXPECT_NE(scan, std::string::npos) << body;
  };
  check();
  // Without a host the endpoint listens on the loopback address only:
  // 127.0.0.1 is 0100007F in the kernel's table.
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/" + std::to_string(a.pid()) + "/net/tcp");
  std::string table((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
  EXPECT_NE(table.find(local), std::string::npos) << table;
  char any[32];
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  EXPECT_EQ(table.find(any), std::string::npos) << table;

  a.Signal(SIGUSR1);
  ASSERT_TRUE(a.WaitFor("product identity", 2)) << a.out();
  check();  // the first generation's listener keeps serving
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
}

// Many rebuilds in one process. Under the sanitizers the program's own exit
// status reports races, leaks and uses after free; the thread count shows
// that every generation's threads ended with it.
TEST(TavroBinaryTest, ManyRebuildsLeaveNoThreadBehind) {
  TempDir home;
  home.Write("tavro.toml", kStdoutLog);
  int port = FreePort();
  Agent a({"-prof", ":" + std::to_string(port), "-ll", "debug"}, {{"TAVRO_AGENT_HOME", home.path()}});
  // Counted once a generation is ready and its one-shot tasks have ended.
  auto settled = [&] {
    EXPECT_TRUE(a.WaitForAfterLast("product identity", "scheduled scan tracker starting")) << a.out();
    EXPECT_TRUE(a.WaitForAfterLast("product identity", "\"task\":\"InitAppUpdate\",\"duration\"")) << a.out();
    int n = Threads(a.pid());
    for (int same = 0, i = 0; same < 10 && i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const int now = Threads(a.pid());
      same = now == n ? same + 1 : 0;
      n = now;
    }
    return n;
  };
  ASSERT_TRUE(a.WaitFor("product identity")) << a.out() << a.err();
  ASSERT_TRUE(Get(port, "/debug/vars"));
  const int threads = settled();
  constexpr int kRebuilds = 20;
  for (int i = 0; i < kRebuilds; ++i) {
    a.Signal(SIGUSR1);
    ASSERT_TRUE(a.WaitFor("product identity", i + 2)) << i << a.out() << a.err();
  }
  // gRPC's event engine grows and shrinks its own pool by a thread or two;
  // a generation that left anything behind would add one per rebuild.
  const int now = settled();
  EXPECT_LE(now, threads + 2);
  EXPECT_GE(now, threads - 2);
  ASSERT_TRUE(Get(port, "/debug/vars"));
  a.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(a.Wait(), 0)) << a.err();
  EXPECT_EQ(Lines(a.out(), "tavro starting").size(), kRebuilds + 1u);
  EXPECT_EQ(Lines(WithoutBridges(a.out()), "closing").size(), kRebuilds + 1u);
}

}  // namespace

namespace {

// An endpoint the local service cannot use ends the start-up with "agent
// create failed" and status 1; what lies at a socket path is left alone.
TEST(TavroBinaryTest, UnusableEndpointFailsTheAgentCreation) {
  struct Case {
    const char* name;
    std::string agent;  // the [agent] section, "%h" for the home
    const char* error;
  } cases[] = {
      {"tls material missing", "addr_type = \"tcp\"\naddress = \"127.0.0.1:%p\"\nssl = true\n",
       "com.tavro.macos.agent.key: no such file or directory"},
      {"path is a file", "addr_type = \"unix\"\naddress = \"%h/not-a-socket\"\nssl = false\n",
       "not a socket"},
      {"unknown network", "addr_type = \"udp\"\naddress = \"127.0.0.1:1\"\nssl = false\n", "invalid address type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    home.Write("not-a-socket", "keep me");
    std::string agent = c.agent;
    for (size_t p; (p = agent.find("%h")) != std::string::npos;) agent.replace(p, 2, home.path());
    for (size_t p; (p = agent.find("%p")) != std::string::npos;) agent.replace(p, 2, std::to_string(FreePort()));
    home.Write("tavro.toml", std::string(kStdoutLog) + "[agent]\n" + agent);
    Agent a({}, {{"TAVRO_AGENT_HOME", home.path()}});
    EXPECT_TRUE(ExitedWith(a.Wait(), 1)) << a.out();
    const std::vector<std::string> failed = Lines(a.out(), "agent create failed");
    ASSERT_EQ(failed.size(), 1u) << a.out();
    EXPECT_NE(failed[0].find(c.error), std::string::npos) << failed[0];
    EXPECT_EQ(ReadAll(home.path() + "/not-a-socket"), "keep me");
  }
}

}  // namespace
