// The real-time protection bridge over the real libHastrel and the
// simulated kernel: every access travels from the injection tool through
// the kernel, the library's reader and workers, the bridge and back. The
// faults the real library cannot produce (failing entry points, exact
// verdict bits, a driver that vanishes) stay with the test double.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/kpi/sim_client.h"
#include "core/ap/sdk.h"
#include "core/ap/sdk_notification_source.h"
#include "core/ap/service.h"
#include "core/ap/testing/log_capture.h"
#include "core/ap/testing/seen_request.h"

// Tests drive the bridge from both ends in one process: a source started here receives requests on
// the library's worker threads, while a child process injects an access and reports the kernel's
// decision as its exit code. The fixture creates a temporary directory, points the simulator at it
// through environment variables and loads the driver. Tests then start a source or a whole
// service, inject accesses and compare exit codes with what the callback saw. Teardown goes in
// reverse: source, library, driver, directory.
extern char** environ;

namespace tavro::ap {
namespace {

std::string Bin(const std::string& name) { return std::string(TAVRO_BIN_DIR) + "/" + name; }

// Without `out_pid` this waits and returns the exit code, or 128 plus the signal number, so a
// child killed by signal 9 gives 137. With `out_pid` it returns 0 as soon as the child is spawned,
// and the caller must reap it. A failed spawn or wait gives -1, which no child's exit can produce.
int RunTool(const std::vector<std::string>& args, pid_t* out_pid = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument must be a full path. Passing `environ`
  // hands the child the variables set in SetUp.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (out_pid != nullptr) {
    *out_pid = pid;
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class RealLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir_ empty; googletest still runs TearDown, which relies on that to
    // leave early.
    if (geteuid() != 0) GTEST_SKIP() << "the simulated kernel runs as root only";
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ap-hastrel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the load tool is spawned, because a child gets its environment at spawn time.
    setenv("QXKSIM_SOCKET", (dir_ + "/k.sock").c_str(), 1);
    setenv("QXKSIM_LOG", (dir_ + "/k.log").c_str(), 1);
    setenv("QXKSIM_CLOCK_RATE", "20", 1);
    std::ofstream(dir_ + "/clean.txt") << "hello";
    std::ofstream(dir_ + "/eicar.com") << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    // The bridge restarts the driver itself: the load tool starts the
    // simulator beside it.
    ASSERT_EQ(RunTool({Bin("kextload"), "-b", "com.Quovane.iokit.av"}), 0);
  }

  void TearDown() override {
    CloseSource();
    if (dir_.empty()) return;
    RunTool({Bin("kextunload"), "-b", "com.Quovane.iokit.av"});
    // Only after the unload, as the simulator's socket and log paths lie in this directory.
    system(("rm -rf " + dir_).c_str());
    unsetenv("QXKSIM_SOCKET");
    unsetenv("QXKSIM_LOG");
    unsetenv("QXKSIM_CLOCK_RATE");
  }

  // Returns the injection tool's exit code: 1 for denied, 0 for allowed. `extra` follows the fixed
  // arguments, which is how tests add a size or a file id.
  int Inject(const std::string& name, int pid, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {Bin("qxav-inject"), "--path", dir_ + "/" + name, "--pid", std::to_string(pid)};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }

  std::string LibPath() const { return std::string(TAVRO_LIB_DIR) + "/libHastrel.dylib"; }

  // A source over the real library, started with `callback`.
  void StartSource(OnAccessCallback callback, int64_t threads = 2) {
    auto sdk = Sdk::New(LibPath(), threads, cap_.Logger());
    ASSERT_TRUE(sdk.ok()) << sdk.error().Text();
    sdk_ = std::move(sdk.value());
    auto source = sdk_->NewSource();
    ASSERT_TRUE(source.ok()) << source.error().Text();
    // Stored before Start, so CloseSource still closes the source when starting fails.
    source_ = source.value();
    // An empty callback leaves the source registered but its scanner not started.
    if (callback) {
      base::Error started = source_->Start(std::move(callback));
      ASSERT_TRUE(started.ok()) << started.Text();
    }
  }

  // The source keeps a raw pointer to the Sdk and calls the library through it, so it must be
  // closed before the library is unloaded. The resets make a second call do nothing.
  void CloseSource() {
    if (source_) {
      (void)source_->Stop();
      (void)source_->Close();
      source_.reset();
    }
    if (sdk_) {
      sdk_->Close();
      sdk_.reset();
    }
  }

  std::string dir_;
  testing::LogCapture cap_;
  std::unique_ptr<Sdk> sdk_;
  std::shared_ptr<SdkNotificationSource> source_;
};

using testing::SeenRequest;

TEST_F(RealLibraryTest, InfectedAccessDeniedCleanAllowedDetectionReachesCallback) {
  auto sdk = Sdk::New(std::string(TAVRO_LIB_DIR) + "/libHastrel.dylib", 2, cap_.Logger());
  ASSERT_TRUE(sdk.ok()) << sdk.error().Text();
  auto source = sdk.value()->NewSource();
  ASSERT_TRUE(source.ok()) << source.error().Text();
  // The callback runs on the library's workers while the test thread reads `seen`.
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> seen;
  base::Error started = source.value()->Start([&](int64_t pid, std::string_view path, int64_t, uint64_t, int64_t) {
    std::lock_guard lock(mu);
    seen.emplace_back(pid, std::string(path));
    return path.find("eicar") != std::string_view::npos ? int64_t{FL_VERDICT_INFECTED} : int64_t{0};
  });
  ASSERT_TRUE(started.ok()) << started.Text();
  EXPECT_TRUE(source.value()->IsActive());
  SdkState state = source.value()->State();
  EXPECT_TRUE(state.registered);
  EXPECT_TRUE(state.running);

  EXPECT_EQ(Inject("eicar.com", 4242), 1);
  EXPECT_EQ(Inject("clean.txt", 4343), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(int64_t{4242}, dir_ + "/eicar.com"));
    EXPECT_EQ(seen[1], std::make_pair(int64_t{4343}, dir_ + "/clean.txt"));
  }
  // Excluded processes are let through without a scan.
  auto excluded = source.value()->ExcludePid(4444);
  // Checks only that the call gives no error, not the bool it returns: nothing here ensures that
  // process 4444 exists. ProcessExclusions tests a live one.
  ASSERT_TRUE(excluded.ok()) << excluded.error().Text();
  // The callback refers to locals of this test, and the fixture does not know this source, so it
  // is stopped and closed here.
  EXPECT_TRUE(source.value()->Stop().ok());
  EXPECT_FALSE(source.value()->IsActive());
  EXPECT_TRUE(source.value()->Close().ok());
  sdk.value()->Close();
}

// What the kernel knows of an access reaches the host's callback.
TEST_F(RealLibraryTest, RequestReachesCallbackWithItsFields) {
  std::mutex mu;
  std::vector<SeenRequest> seen;
  StartSource([&](int64_t pid, std::string_view path, int64_t flags, uint64_t size, int64_t seq) {
    std::lock_guard lock(mu);
    seen.push_back(SeenRequest{pid, std::string(path), flags, size, seq});
    return int64_t{0};
  });
  auto started = cap_.Find("starting notification source");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Get("comp"), "ap");
  EXPECT_EQ(started[0].Get("id"), std::to_string(source_->id()));
  // The two accesses share a path but differ in file id, so the second is not answered from a
  // cached verdict.
  EXPECT_EQ(Inject("clean.txt", 4242, {"--size", "5", "--file-id", "76"}), 0);
  EXPECT_EQ(Inject("clean.txt", 4343, {"--size", "4096", "--file-id", "77"}), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pid, 4242);
  EXPECT_EQ(seen[0].path, dir_ + "/clean.txt");
  EXPECT_EQ(seen[0].flags & 0x1000000, 0x1000000);  // a read
  EXPECT_EQ(seen[0].size, 5u);
  EXPECT_EQ(seen[1].size, 4096u);
  // Sequence numbers must grow, but need not be consecutive.
  EXPECT_GT(seen[1].seq, seen[0].seq);
}

// The host's result codes decide between deny and allow at the kernel.
TEST_F(RealLibraryTest, ResultCodesDecideDenyOrAllow) {
  std::atomic<int64_t> code{0};
  StartSource([&](int64_t, std::string_view, int64_t, uint64_t, int64_t) { return code.load(); });
  // Deliver keeps the low 32 bits of a code: (1 << 32) + 2 becomes 2 and denies, while -1 becomes
  // 0xffffffff, which is no known verdict and allows.
  const struct {
    int64_t code;
    int exit;  // of the injection tool: 1 denied, 0 allowed
  } cases[] = {{2, 1}, {10, 1}, {(int64_t{1} << 32) + 2, 1}, {0, 0}, {1, 0}, {6, 0}, {11, 0}, {13, 0}, {99, 0}, {-1, 0}};
  // Incremented before use, so the ten cases get file ids 1001 to 1010.
  int file = 0;
  for (const auto& c : cases) {
    code = c.code;
    // A new file each time: a cached verdict would skip the callback.
    EXPECT_EQ(Inject("clean.txt", 4242, {"--file-id", std::to_string(1000 + ++file)}), c.exit) << c.code;
  }
}

TEST_F(RealLibraryTest, ProcessExclusions) {
  std::atomic<int> calls{0};
  StartSource(nullptr);
  // The driver needs a connection for exclusions.
  auto r = source_->ExcludePid(55);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed (ffffffffc1000002)");
  ASSERT_TRUE(source_->Start([&](int64_t, std::string_view, int64_t, uint64_t, int64_t) {
                       ++calls;
                       return int64_t{FL_VERDICT_INFECTED};
                     }).ok());
  // The kernel excludes only processes that exist.
  pid_t sleeper = -1;
  // Passing `&sleeper` makes RunTool return at once, leaving a live process to exclude.
  ASSERT_EQ(RunTool({"/bin/sleep", "30"}, &sleeper), 0);
  const int pid = static_cast<int>(sleeper);
  r = source_->ExcludePid(pid);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_EQ(Inject("eicar.com", pid, {"--file-id", "501"}), 0);  // let through unscanned
  // The callback would deny everything, so exit code 0 with no calls shows that the exclusion let
  // the access through.
  EXPECT_EQ(calls.load(), 0);
  r = source_->RemoveExcludedPid(pid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Inject("eicar.com", pid, {"--file-id", "502"}), 1);
  EXPECT_EQ(calls.load(), 1);
  // RunTool did not wait for this child, so it is ended and reaped here.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

// The service denies protected paths before its callback is asked, over
// the real library.
TEST_F(RealLibraryTest, ServiceDeniesProtectedPathsBeforeCallback) {
  Config c;
  c.sdk.lib = LibPath();
  c.sdk.threads = 10;
  // The case differs from the accessed "/APP/data/x" on purpose: matching ignores case.
  // "/application" must stay outside, so a shared prefix of a name is not enough.
  c.protect.protected_paths = {dir_ + "/App/"};
  c.protect.excepted_paths = {dir_ + "/app/tmp"};
  auto svc = Service::New(c, cap_.Logger());
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  EXPECT_FALSE(svc.value()->IsRunning());
  std::atomic<int> calls{0};
  ASSERT_TRUE(svc.value()
                  ->StartNotify([&](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t {
                    calls++;
                    return 13;
                  })
                  .ok());
  EXPECT_TRUE(svc.value()->IsRunning());
  system(("mkdir -p " + dir_ + "/APP/data " + dir_ + "/app/tmp " + dir_ + "/Vault/open").c_str());
  for (const char* f : {"/APP/data/x", "/app/tmp/f", "/application", "/Vault/key", "/Vault/open/f"})
    std::ofstream(dir_ + f) << "x";
  EXPECT_EQ(Inject("APP/data/x", 7), 1);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Inject("app/tmp/f", 7), 0);
  EXPECT_EQ(Inject("application", 7), 0);
  // Both the excepted path and the unprotected one were passed on to the callback.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(svc.value()->ProtectPath(dir_ + "/Vault").ok());
  EXPECT_EQ(Inject("Vault/key", 7), 1);
  // An exception added at run time wins over the protected parent, again whatever the case.
  EXPECT_TRUE(svc.value()->ExceptPath(dir_ + "/vault/open").ok());
  EXPECT_EQ(Inject("Vault/open/f", 7), 0);
  EXPECT_TRUE(svc.value()->StopNotify().ok());
  svc.value()->Close();
}

}  // namespace
}  // namespace tavro::ap
