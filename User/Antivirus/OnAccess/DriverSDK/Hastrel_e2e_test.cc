// libHastrel as the agent uses it: loaded by path, driving the simulated
// kernel started by the test, with accesses performed by the injection tool.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/subprocess.h"
#include "base/testing/temp_dir.h"
#include "Kernel/kpi/sim_client.h"
#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"

extern char** environ;

namespace {

constexpr double kClockRate = 20.0;  // the kernel's 11-second wait passes in 0.55 s
const char* const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Bin(const std::string& name) { return std::string(TAVRO_BIN_DIR) + "/" + name; }
std::string LibPath() { return std::string(TAVRO_LIB_DIR) + "/libHastrel.dylib"; }

using tavro::base::testing::Spawn;
using tavro::base::testing::Wait;

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What the host's callbacks saw; cleared before each test.
struct Seen {
  void Reset() {
    std::lock_guard lock(mu);
    scans.clear();
    flags.clear();
    for (auto* n : {&starts, &stops, &restarts, &inits, &finals, &refuse_start}) n->store(0);
    stall.store(false);
    consent.store(true);
    hold_restart.store(false);
    in_restart.store(false);
    restart_args[0] = restart_args[1] = 0;
    stop_during_start.store(nullptr);
    stop_during_start_result.store(-1);
  }

  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> scans;
  std::set<uint32_t> flags;
  std::atomic<int> starts{0}, stops{0}, restarts{0}, inits{0}, finals{0};
  std::atomic<bool> stall{false};
  std::atomic<bool> consent{true};
  std::atomic<int> refuse_start{0};
  std::atomic<bool> hold_restart{false};
  std::atomic<bool> in_restart{false};
  uint32_t restart_args[2] = {0, 0};
  // When set, the start callback has another host thread stop the run
  // while it is still deciding.
  std::atomic<fnFlStopScanner> stop_during_start{nullptr};
  std::atomic<FLSTATUS> stop_during_start_result{-1};
} g_seen;

uint32_t ScanCallback(uint32_t, int32_t pid, PWCHAR path, int32_t* reserved, uint64_t, uint64_t, uint32_t flags,
                      uint64_t r1, uint64_t r2, void* context) {
  EXPECT_EQ(reserved, nullptr);
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(r2, 0u);
  EXPECT_EQ(context, &g_seen);
  std::string p = path;
  {
    std::lock_guard lock(g_seen.mu);
    g_seen.scans.emplace_back(pid, p);
    g_seen.flags.insert(flags);
  }
  if (g_seen.stall.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos ? FL_VERDICT_INFECTED : 0;
}

int StartCallback(uint32_t code, void* context) {
  EXPECT_EQ(code, 0x666u);
  EXPECT_EQ(context, &g_seen);
  ++g_seen.starts;
  if (fnFlStopScanner stop = g_seen.stop_during_start.load())
    g_seen.stop_during_start_result.store(std::async(std::launch::async, stop).get());
  return g_seen.refuse_start.load();
}
void StopCallback(uint32_t code, void*) {
  EXPECT_EQ(code, 0x666u);
  ++g_seen.stops;
}
void InitCallback(uint32_t, uint32_t flags, void*) {
  EXPECT_EQ(flags, 0x1000000u);
  ++g_seen.inits;
}
void FinalCallback(uint32_t, uint32_t, void*) { ++g_seen.finals; }
bool RestartCallback(uint32_t status, uint32_t flags, void*) {
  g_seen.in_restart.store(true);
  while (g_seen.hold_restart.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_seen.restart_args[0] = status;
  g_seen.restart_args[1] = flags;
  ++g_seen.restarts;
  g_seen.stall.store(false);
  return g_seen.consent.load();
}

class Hastrel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated kernel runs as root only";
    g_seen.Reset();
    // Each test starts from a fresh library: none is left from the one before.
    ASSERT_EQ(dlopen(LibPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    char tmpl[] = "/tmp/hastrel-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/k.sock";
    log_ = dir_ + "/k.log";
    setenv("QXKSIM_SOCKET", socket_.c_str(), 1);
    setenv("QXKSIM_LOG", log_.c_str(), 1);
    setenv("QXKSIM_CLOCK_RATE", std::to_string(kClockRate).c_str(), 1);
    std::ofstream(dir_ + "/clean.txt") << "hello";
    std::ofstream(dir_ + "/eicar.com") << kEicar;
    daemon_ = Spawn({Bin("qxksimd"), "--socket", socket_, "--log", log_});
    ASSERT_GT(daemon_, 0);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      kpi::sim::SimClient c;
      up = c.Connect(socket_) && c.Ping(nullptr) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(up) << "the simulator did not come up";
    lib_ = dlopen(LibPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    Bind(query_, "FlQueryDriver");
    Bind(start_driver_, "FlStartDriver");
    Bind(stop_driver_, "FlStopDriver");
    Bind(set_opt_, "FlSetOpt");
    Bind(start_, "FlStartScanner2");
    Bind(stop_, "FlStopScanner");
    Bind(get_opt_, "FlGetOpt");
    Bind(set_varlen_, "FlSetOptVarlen");
  }

  void TearDown() override {
    if (stop_ != nullptr) stop_();
    // Unloading clears the library's options, callbacks and log settings.
    if (lib_ != nullptr) {
      EXPECT_EQ(dlclose(lib_), 0) << dlerror();
      EXPECT_EQ(dlopen(LibPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    }
    if (daemon_ > 0 && kill(daemon_, 0) == 0) {
      kill(daemon_, SIGTERM);
      Wait(daemon_);
    }
    // The simulated kernel's log tells what it saw; the folder goes next.
    if (HasFailure() && !log_.empty()) {
      std::cerr << "--- simulated kernel log ---\n" << tavro::base::testing::ReadFile(log_) << "--- end ---\n";
    }
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }

  template <typename Fn>
  void Bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(lib_, name));
    ASSERT_NE(fn, nullptr) << name;
  }

  void SetCallbacks() {
    ASSERT_EQ(set_opt_(FL_OPT_SCAN_CALLBACK, 0, reinterpret_cast<uint64_t>(&ScanCallback)), 0);
    ASSERT_EQ(set_opt_(FL_OPT_START_CALLBACK, 0, reinterpret_cast<uint64_t>(&StartCallback)), 0);
    ASSERT_EQ(set_opt_(FL_OPT_STOP_CALLBACK, 0, reinterpret_cast<uint64_t>(&StopCallback)), 0);
    ASSERT_EQ(set_opt_(FL_OPT_WORKER_INIT_CALLBACK, 0, reinterpret_cast<uint64_t>(&InitCallback)), 0);
    ASSERT_EQ(set_opt_(FL_OPT_WORKER_FINALIZE_CALLBACK, 0, reinterpret_cast<uint64_t>(&FinalCallback)), 0);
    ASSERT_EQ(set_opt_(FL_OPT_RESTART_CALLBACK, 0, reinterpret_cast<uint64_t>(&RestartCallback)), 0);
  }

  int Inject(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {Bin("qxav-inject"), "--path", dir_ + "/" + name};
    args.insert(args.end(), extra.begin(), extra.end());
    return Wait(Spawn(args));
  }

  std::string dir_, socket_, log_;
  pid_t daemon_ = -1;
  void* lib_ = nullptr;
  fnFlQueryDriver query_ = nullptr;
  fnFlStartDriver start_driver_ = nullptr;
  fnFlStopDriver stop_driver_ = nullptr;
  fnFlSetOpt set_opt_ = nullptr;
  fnFlStartScanner2 start_ = nullptr;
  fnFlStopScanner stop_ = nullptr;
  FLSTATUS (*get_opt_)(uint32_t, uint64_t, uint64_t*) = nullptr;
  FLSTATUS (*set_varlen_)(uint32_t, uint64_t, uint32_t, const char*) = nullptr;
};

TEST(HastrelLibrary, ExportsExactlyTheTwelveFunctions) {
  std::string out = Capture("nm -D --defined-only " + LibPath());
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.rfind(' ');
    if (space != std::string::npos) names.insert(line.substr(space + 1));
  }
  std::set<std::string> expected = {"FlQueryDriver",  "FlStartDriver", "FlStopDriver",   "FlSetOpt",
                                    "FlSetOptVarlen", "FlGetOpt",      "FlStartScanner2", "FlStopScanner",
                                    "FlSetLogFile",   "FlGetLogFile",  "FlSetTraceFile", "FlGetTraceFile"};
  EXPECT_EQ(names, expected) << out;
}

TEST_F(Hastrel, InfectedFileIsDeniedCleanFileAllowed) {
  uint8_t known = 0, running = 0;
  ASSERT_EQ(query_(&known, &running), 0);
  EXPECT_TRUE(known);
  EXPECT_TRUE(running);
  uint8_t was = 0;
  EXPECT_EQ(start_driver_(0, &was), FL_STATUS_DRIVER_ALREADY_LOADED);
  EXPECT_TRUE(was);

  SetCallbacks();
  ASSERT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(g_seen.starts.load(), 1);
  EXPECT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), FL_STATUS_SCANNER_ALREADY_STARTED);
  EXPECT_EQ(g_seen.starts.load(), 1);

  EXPECT_EQ(Inject("eicar.com", {"--pid", "4242", "--name", "opener"}), 1);  // deny
  EXPECT_EQ(Inject("clean.txt", {"--pid", "4343"}), 0);                      // allow
  {
    std::lock_guard lock(g_seen.mu);
    ASSERT_EQ(g_seen.scans.size(), 2u);
    EXPECT_EQ(g_seen.scans[0], std::make_pair(4242, dir_ + "/eicar.com"));
    EXPECT_EQ(g_seen.scans[1], std::make_pair(4343, dir_ + "/clean.txt"));
  }
  // While the run lasts the callbacks are fixed.
  uint64_t value = 77;
  EXPECT_EQ(get_opt_(FL_OPT_SCAN_CALLBACK, 0, &value), FL_STATUS_OPTION_REFUSED);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(set_opt_(FL_OPT_SCAN_CALLBACK, 0, 0), FL_STATUS_OPTION_REFUSED);

  EXPECT_EQ(stop_(), 0);
  EXPECT_EQ(g_seen.stops.load(), 1);
  EXPECT_EQ(g_seen.inits.load(), 2);
  EXPECT_EQ(g_seen.finals.load(), 2);
  EXPECT_EQ(stop_(), FL_STATUS_SCANNER_NOT_STARTED);
  // Without a client the kernel lets accesses through.
  EXPECT_EQ(Inject("clean.txt"), 0);

  // A second run on the same library.
  ASSERT_EQ(start_(0, 1, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(Inject("clean.txt", {"--pid", "4444"}), 0);
  EXPECT_EQ(stop_(), 0);
}

TEST_F(Hastrel, RefusedStartLeavesNothingRunning) {
  SetCallbacks();
  g_seen.refuse_start.store(1);
  EXPECT_EQ(start_(0, 3, 0, 0, 0, 0, &g_seen), FL_STATUS_START_REFUSED);
  EXPECT_EQ(g_seen.stops.load(), 0);
  EXPECT_EQ(g_seen.inits.load(), 0);
  EXPECT_EQ(stop_(), FL_STATUS_SCANNER_NOT_STARTED);
  // The callbacks may change again, and the next start is accepted.
  g_seen.refuse_start.store(0);
  ASSERT_EQ(set_opt_(FL_OPT_START_CALLBACK, 0, reinterpret_cast<uint64_t>(&StartCallback)), 0);
  EXPECT_EQ(start_(0, 1, 0, 0, 0, 0, &g_seen), 0);
}

TEST_F(Hastrel, OptionTable) {
  struct Case {
    uint32_t id, sub;
    uint64_t value;
    FLSTATUS without, with;  // without and with a connection
  } cases[] = {
      {0x10001005, 0, 0, FL_STATUS_OPTION_REFUSED, FL_STATUS_OPTION_REFUSED},
      {0x2000999, 0, 0, FL_STATUS_NO_CONNECTION, FL_STATUS_NOT_SUPPORTED},
      {FL_OPT_LIB_FLAGS_OR, 0, 1023, FL_STATUS_INVALID_PARAMETER_3, FL_STATUS_INVALID_PARAMETER_3},
      {FL_OPT_LIB_FLAGS_OR, 0, 1024, 0, 0},
      {FL_OPT_LIB_FLAGS, 1, 0x10001, FL_STATUS_INVALID_PARAMETER_3, FL_STATUS_INVALID_PARAMETER_3},
      {FL_OPT_LIB_FLAGS, 3, 0x10000, FL_STATUS_INVALID_PARAMETER_2, FL_STATUS_INVALID_PARAMETER_2},
      {FL_OPT_DRIVER_COMMAND_101, 0, 3, FL_STATUS_NO_CONNECTION, FL_STATUS_INVALID_PARAMETER_3},
      {FL_OPT_MAX_TIMEOUTS, 0, 5, FL_STATUS_NO_CONNECTION, 0},
      {FL_OPT_EXCLUDE_PID, 0, 1, FL_STATUS_NO_CONNECTION, 0},
      {FL_OPT_INVALIDATE_CACHE, 0, 1, FL_STATUS_NO_CONNECTION, 0},
      {FL_OPT_DEBUG_LOG, 0, 0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(set_opt_(c.id, c.sub, c.value), c.without) << std::hex << c.id;
  struct VarCase {
    const char* text;
    uint32_t size;
    FLSTATUS without;
  } varlen[] = {{nullptr, 5, FL_STATUS_INVALID_PARAMETER_4},
                {"abcd", 0, FL_STATUS_INVALID_PARAMETER_3},
                {"abcd", 4, FL_STATUS_INVALID_PARAMETER_4},
                {"abcd", 5, FL_STATUS_NO_CONNECTION}};
  for (const auto& c : varlen)
    EXPECT_EQ(set_varlen_(FL_OPT_STRING_COMMAND, 0, c.size, c.text), c.without) << c.size;

  ASSERT_EQ(start_(0, 1, 0, 0, 0, 0, nullptr), 0);
  for (const auto& c : cases) EXPECT_EQ(set_opt_(c.id, c.sub, c.value), c.with) << std::hex << c.id;
  // A text longer than the command's name field is refused before copying.
  std::string big(5000, 'x');
  EXPECT_EQ(set_varlen_(FL_OPT_STRING_COMMAND, 0, static_cast<uint32_t>(big.size() + 1), big.c_str()),
            FL_STATUS_INVALID_PARAMETER);
  uint64_t flags_read = 0;
  EXPECT_EQ(get_opt_(FL_OPT_DEBUG_LOG, 0, &flags_read), 0);
  EXPECT_EQ(flags_read, 0u);
  EXPECT_EQ(get_opt_(FL_OPT_LIB_FLAGS, 0, &flags_read), FL_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(get_opt_(FL_OPT_MAX_TIMEOUTS, 0, &flags_read), FL_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(get_opt_(FL_OPT_DEBUG_LOG, 0, nullptr), FL_STATUS_INVALID_PARAMETER_3);
}

TEST_F(Hastrel, TraceAndLogLinesWhileDebugLogging) {
  auto set_log = reinterpret_cast<FLSTATUS (*)(int)>(dlsym(lib_, "FlSetLogFile"));
  auto get_log = reinterpret_cast<int (*)()>(dlsym(lib_, "FlGetLogFile"));
  auto set_trace = reinterpret_cast<FLSTATUS (*)(int)>(dlsym(lib_, "FlSetTraceFile"));
  auto get_trace = reinterpret_cast<int (*)()>(dlsym(lib_, "FlGetTraceFile"));
  ASSERT_TRUE(set_log && get_log && set_trace && get_trace);
  EXPECT_EQ(get_log(), 0);
  EXPECT_EQ(set_trace(0), 0);
  EXPECT_EQ(get_trace(), 0);
  std::string trace_path = dir_ + "/trace", log_path = dir_ + "/log";
  FILE* trace = fopen(trace_path.c_str(), "w");
  FILE* log = fopen(log_path.c_str(), "w");
  ASSERT_TRUE(trace && log);
  ASSERT_EQ(set_log(fileno(log)), 0);
  EXPECT_EQ(get_log(), fileno(log));
  EXPECT_EQ(set_trace(fileno(trace)), 0);
  EXPECT_EQ(get_trace(), fileno(trace));

  SetCallbacks();
  ASSERT_EQ(start_(0, 1, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(Inject("clean.txt", {"--pid", "4242", "--name", "quiet"}), 0);  // silent: no trace
  ASSERT_EQ(set_opt_(FL_OPT_DEBUG_LOG, 0, 1), 0);
  EXPECT_EQ(Inject("eicar.com", {"--pid", "4242", "--name", "opener"}), 1);
  EXPECT_EQ(stop_(), 0);
  fclose(trace);
  fclose(log);
  std::ifstream in(trace_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("quiet"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"" + dir_ + "/eicar.com\" VREG 4242(opener)"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("{read}"), std::string::npos) << text.str();
  std::ifstream logged(log_path);
  std::string first;
  std::getline(logged, first);
  EXPECT_EQ(first.rfind("<Debug> ", 0), 0u) << first;
}

// A scan callback that stalls past the kernel's wait: after five time-outs
// the kernel closes the session and asks for a restart; with the host's
// consent a new session starts and verdicts flow again.
TEST_F(Hastrel, TimeoutsLeadToRestartAndNewSession) {
  SetCallbacks();
  ASSERT_EQ(start_(0, 8, 0, 0, 0, 0, &g_seen), 0);
  g_seen.stall.store(true);
  for (int i = 0; i < 5 && g_seen.restarts.load() == 0; ++i) {
    EXPECT_EQ(Inject("eicar.com", {"--pid", std::to_string(5000 + i)}), 0);  // timed out: let through
  }
  for (int i = 0; i < 200 && g_seen.restarts.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(g_seen.restarts.load(), 1);
  EXPECT_EQ(g_seen.restart_args[0], 0xE3FF8668u);
  EXPECT_EQ(g_seen.restart_args[1], 0x04000100u);
  // The new session answers again (the reopen may still be on its way).
  int answer = 0;
  for (int i = 0; i < 50 && answer != 1; ++i) {
    answer = Inject("eicar.com", {"--pid", "6000"});
    if (answer != 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(stop_(), 0);
}

TEST_F(Hastrel, RefusedRestartWaitsForStop) {
  SetCallbacks();
  g_seen.consent.store(false);
  ASSERT_EQ(start_(0, 8, 0, 0, 0, 0, &g_seen), 0);
  g_seen.stall.store(true);
  for (int i = 0; i < 5 && g_seen.restarts.load() == 0; ++i) Inject("clean.txt", {"--pid", std::to_string(7000 + i)});
  for (int i = 0; i < 200 && g_seen.restarts.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(g_seen.restarts.load(), 1);
  EXPECT_EQ(g_seen.stops.load(), 0);
  EXPECT_EQ(stop_(), 0);
  EXPECT_EQ(g_seen.stops.load(), 1);
}

// The host stops the run while its restart callback is still deciding: the
// reader ends without waiting for the answer, and the late consent finds
// its restart record still alive (shared by the reader and the restart
// thread) and reopens nothing.
TEST_F(Hastrel, StopWhileRestartCallbackDecides) {
  SetCallbacks();
  g_seen.hold_restart.store(true);
  ASSERT_EQ(start_(0, 8, 0, 0, 0, 0, &g_seen), 0);
  g_seen.stall.store(true);
  for (int i = 0; i < 5 && !g_seen.in_restart.load(); ++i) Inject("clean.txt", {"--pid", std::to_string(8000 + i)});
  for (int i = 0; i < 200 && !g_seen.in_restart.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(g_seen.in_restart.load());
  auto stopped = std::async(std::launch::async, [this] { return stop_(); });
  // The reader has left its wait and now joins the restart thread, whose
  // callback is still deciding.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(g_seen.restarts.load(), 0);
  g_seen.hold_restart.store(false);  // consent arrives late
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_EQ(g_seen.restarts.load(), 1);
  EXPECT_EQ(g_seen.stops.load(), 1);
  EXPECT_EQ(stop_(), FL_STATUS_SCANNER_NOT_STARTED);
  // Nothing was reopened: without a client the kernel lets accesses through.
  EXPECT_EQ(Inject("eicar.com"), 0);
}

// The host stops the run from another thread while its start callback
// still runs: the start finds the run gone and reports no scanner, and no
// reader is left behind reading a queue that was unmapped.
TEST_F(Hastrel, StopRacingStart) {
  SetCallbacks();
  g_seen.stop_during_start.store(stop_);
  EXPECT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), FL_STATUS_SCANNER_NOT_STARTED);
  g_seen.stop_during_start.store(nullptr);
  EXPECT_EQ(g_seen.stop_during_start_result.load(), 0);
  EXPECT_EQ(g_seen.starts.load(), 1);
  EXPECT_EQ(g_seen.inits.load(), 0);  // no worker was started
  // The host had accepted the run, so it hears of its end once.
  EXPECT_EQ(g_seen.stops.load(), 1);
  EXPECT_EQ(stop_(), FL_STATUS_SCANNER_NOT_STARTED);
  // Without a client the kernel lets accesses through.
  EXPECT_EQ(Inject("eicar.com"), 0);
  // The library is usable again.
  ASSERT_EQ(start_(0, 1, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(Inject("eicar.com"), 1);
  EXPECT_EQ(stop_(), 0);
}

// At start the system's notification daemon is looked up by name: none
// running is logged, and a running one has its accesses only reported,
// never held for a verdict.
TEST_F(Hastrel, NotificationDaemonExcludedAtStart) {
  auto set_log = reinterpret_cast<FLSTATUS (*)(int)>(dlsym(lib_, "FlSetLogFile"));
  ASSERT_NE(set_log, nullptr);
  std::string log_path = dir_ + "/log";
  FILE* log = fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(set_log(fileno(log)), 0);
  ASSERT_EQ(set_opt_(FL_OPT_DEBUG_LOG, 0, 1), 0);
  SetCallbacks();
  ASSERT_EQ(start_(0, 1, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(stop_(), 0);
  fclose(log);
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<Error> CommDriverInit_Pro: failed exclusion: 3\n"), std::string::npos) << text.str();

  std::string daemon = dir_ + "/notifyd";
  std::filesystem::copy_file("/bin/sleep", daemon);
  pid_t notifyd = Spawn({daemon, "30"});
  ASSERT_GT(notifyd, 0);
  ASSERT_EQ(start_(0, 1, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(Inject("eicar.com", {"--pid", std::to_string(notifyd), "--name", "notifyd"}), 0);
  EXPECT_EQ(Inject("eicar.com", {"--pid", "4242", "--name", "opener"}), 1);
  EXPECT_EQ(stop_(), 0);
  kill(notifyd, SIGTERM);
  Wait(notifyd);
}

// With debug logging off (the default) nothing reaches the log or trace
// descriptors; the trace option routes the log lines to the trace
// descriptor, and switching it off cancels that.
TEST_F(Hastrel, LogRoutingByOptions) {
  auto set_log = reinterpret_cast<FLSTATUS (*)(int)>(dlsym(lib_, "FlSetLogFile"));
  auto get_log = reinterpret_cast<int (*)()>(dlsym(lib_, "FlGetLogFile"));
  auto set_trace = reinterpret_cast<FLSTATUS (*)(int)>(dlsym(lib_, "FlSetTraceFile"));
  ASSERT_TRUE(set_log && get_log && set_trace);
  auto read_all = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::string log_path = dir_ + "/log", trace_path = dir_ + "/trace";
  FILE* log = fopen(log_path.c_str(), "w");
  FILE* trace = fopen(trace_path.c_str(), "w");
  ASSERT_TRUE(log && trace);
  setvbuf(log, nullptr, _IONBF, 0);
  ASSERT_EQ(set_log(fileno(log)), 0);
  SetCallbacks();
  ASSERT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(Inject("eicar.com", {"--pid", "4242", "--name", "opener"}), 1);
  EXPECT_EQ(stop_(), 0);
  EXPECT_EQ(read_all(log_path), "");

  // Trace on: the trace descriptor becomes every context's log descriptor.
  ASSERT_EQ(set_opt_(FL_OPT_DEBUG_LOG, 0, 1), 0);
  EXPECT_EQ(set_trace(fileno(trace)), 0);
  ASSERT_EQ(set_opt_(FL_OPT_TRACE, 0, 1), 0);
  uint64_t on = 0;
  EXPECT_EQ(get_opt_(FL_OPT_TRACE, 0, &on), 0);
  EXPECT_EQ(on, 1u);
  EXPECT_EQ(get_log(), fileno(trace));
  ASSERT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(Inject("eicar.com", {"--pid", "4242", "--name", "opener"}), 1);
  EXPECT_EQ(stop_(), 0);
  std::string traced = read_all(trace_path);
  EXPECT_NE(traced.find("VREG 4242(opener)"), std::string::npos) << traced;
  EXPECT_NE(traced.find("<Debug> reader ended"), std::string::npos) << traced;
  EXPECT_EQ(read_all(log_path), "");
  fclose(log);
  fclose(trace);
}

// The option word decides whether the kernel keeps verdicts: a fresh
// library asks for the cache (0x30030), the verdict-cache option turns it
// off and on again within a run, and clearing the upper library flags
// leaves the next run's open command at 48, without the cache.
TEST_F(Hastrel, VerdictCacheFollowsTheOptionWord) {
  SetCallbacks();
  ASSERT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), 0);
  auto scans_for_two_accesses = [&](int file_id) {
    size_t before;
    {
      std::lock_guard lock(g_seen.mu);
      before = g_seen.scans.size();
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Inject("clean.txt", {"--file-id", std::to_string(file_id)}), 0);
    std::lock_guard lock(g_seen.mu);
    return g_seen.scans.size() - before;
  };
  EXPECT_EQ(scans_for_two_accesses(900), 1u);
  ASSERT_EQ(set_opt_(FL_OPT_DISABLE_VERDICT_CACHE, 0, 1), 0);
  EXPECT_EQ(scans_for_two_accesses(901), 2u);
  ASSERT_EQ(set_opt_(FL_OPT_DISABLE_VERDICT_CACHE, 0, 0), 0);
  EXPECT_EQ(scans_for_two_accesses(902), 1u);
  ASSERT_EQ(stop_(), 0);
  ASSERT_EQ(set_opt_(FL_OPT_LIB_FLAGS, 0, 0), 0);
  ASSERT_EQ(start_(0, 2, 0, 0, 0, 0, &g_seen), 0);
  EXPECT_EQ(scans_for_two_accesses(903), 2u);
  EXPECT_EQ(stop_(), 0);
}

}  // namespace
