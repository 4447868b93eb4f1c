// The simulated kernel as a black box: the real daemon, the injection tool
// and the load tools as separate processes, and a client speaking the
// socket protocol.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/subprocess.h"
#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"
#include "Kernel/kpi/data_queue.h"
#include "Kernel/kpi/fanotify_front.h"
#include "Kernel/kpi/sim_client.h"
#include "Kernel/kpi/sim_protocol.h"

extern char** environ;

namespace {

namespace proto = com_Quovane_iokit_av_protocol;
using namespace com_Quovane_iokit_av_const;
using kpi::sim::SimClient;

constexpr double kClockRate = 20.0;  // 11 kernel seconds pass in 0.55 s

// TAVRO_BIN_DIR is a string macro supplied by the build, so the tests start the binaries from that
// directory whatever the working directory or PATH.
std::string Bin(const std::string& name) { return std::string(TAVRO_BIN_DIR) + "/" + name; }

using tavro::base::testing::Spawn;
using tavro::base::testing::Wait;

using tavro::base::testing::RunTool;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own daemon, with socket, log and watched files in a fresh temporary
// directory. The tests pass no socket path to the injection tool; the QXKSIM_ variables set here
// tell it where the daemon listens.
class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp here, but gtest still runs TearDown. That works because daemon_ is
    // still -1 and dir_ still empty, so nothing is signalled or removed.
    if (geteuid() != 0) GTEST_SKIP() << "the simulated kernel runs as root only";
    char tmpl[] = "/tmp/qxksimd-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/k.sock";
    log_ = dir_ + "/k.log";
    setenv("QXKSIM_SOCKET", socket_.c_str(), 1);
    setenv("QXKSIM_LOG", log_.c_str(), 1);
    setenv("QXKSIM_CLOCK_RATE", std::to_string(kClockRate).c_str(), 1);
    std::vector<std::string> args = {Bin("qxksimd"), "--socket", socket_, "--log", log_};
    // A derived fixture leaves a bare folder name in watch_, and here it becomes a full path under
    // dir_. The folder and its two files are made before the daemon starts, so writing them does
    // not pass through the watch.
    if (!watch_.empty()) {
      watch_ = dir_ + "/" + watch_;
      ASSERT_EQ(mkdir(watch_.c_str(), 0755), 0);
      std::ofstream(watch_ + "/clean.txt") << "hello";
      std::ofstream(watch_ + "/eicar.com") << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
      args.push_back("--watch");
      args.push_back(watch_);
    }
    daemon_ = Spawn(args);
    ASSERT_GT(daemon_, 0);
    // Up to 200 tries with 25 ms between them, about 5 s in all. Connecting is not enough: the
    // ping must be answered too before a test may begin.
    for (int i = 0; i < 200; ++i) {
      SimClient c;
      if (c.Connect(socket_) && c.Ping(nullptr) == kpi::kIOReturnSuccess) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the simulator did not come up";
  }

  // SIGTERM must lead to exit status 0, so a daemon that crashed during the test also fails it
  // here.
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      EXPECT_EQ(Wait(daemon_), 0);
    }
    // The directory name is empty when SetUp skipped or could not make one, and then there is
    // nothing to remove.
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
    unsetenv("QXKSIM_SOCKET");
    unsetenv("QXKSIM_LOG");
    unsetenv("QXKSIM_CLOCK_RATE");
  }

  // Connects, opens the user client, maps its queue and starts a session.
  void OpenSession(SimClient* c, uint32_t options = kLibraryProtocolVersion | kOptionFileIdCache) {
    // The ASSERT macros return from the enclosing function, which is why this helper has to return
    // void.
    ASSERT_TRUE(c->Connect(socket_));
    ASSERT_EQ(c->Match(kServiceClass), kpi::kIOReturnSuccess);
    ASSERT_EQ(c->Open(kServiceClass, kUserClientType), kpi::kIOReturnSuccess);
    // The port is registered and the queue mapped before the open command, so both are in place
    // when the session starts and records may begin to arrive.
    ASSERT_EQ(c->RegisterNotificationPort(1, 0), kpi::kIOReturnSuccess);
    ASSERT_EQ(c->MapMemory(kQueueMemoryType, &queue_, &queue_size_), kpi::kIOReturnSuccess);
    ASSERT_EQ(c->CallMethod(kSelectorCommand3, {kCmdOpen, static_cast<uint64_t>(getpid()), options}),
              kpi::kIOReturnSuccess);
  }

  // The next queue entry, waiting on the notification port.
  bool Next(SimClient* c, proto::ParsedEntry* out, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The size is set anew on each pass because the dequeue overwrites it, even when it takes no
      // entry because the buffer is too small.
      uint8_t buf[kRecordSize];
      uint32_t size = sizeof(buf);
      if (kpi::DataQueueDequeue(queue_, queue_size_, buf, &size) == kpi::DequeueResult::kOk) {
        *out = proto::ParseQueueEntry(buf, size);
        return true;
      }
      // The deadline is checked after a dequeue attempt, so an entry already queued is returned
      // even with a time-out of 0.
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waiting in short slices brings the loop back to both the queue and the deadline, so a
      // notification that never comes cannot hang the test.
      c->WaitForNotification(50);
    }
  }

  // The tool does not exit until its access is decided, so it runs on another thread while the
  // test reads the queue and answers. The arguments are captured by copy because the lambda
  // outlives this call. A future from std::async waits in its destructor, so a test that returns
  // early still waits for the tool.
  std::future<int> Inject(std::vector<std::string> args) {
    args.insert(args.begin(), Bin("qxav-inject"));
    return std::async(std::launch::async, [args] { return RunTool(args); });
  }

  std::string dir_, socket_, log_, watch_;
  pid_t daemon_ = -1;
  void* queue_ = nullptr;
  size_t queue_size_ = 0;
};

TEST_F(Simulator, ClientReadsRecordsAndAnswersVerdicts) {
  SimClient c;
  OpenSession(&c);
  std::string clean = dir_ + "/clean.txt", bad = dir_ + "/eicar.com";
  std::ofstream(clean) << "hello";
  std::ofstream(bad) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // The access is still pending while its record is read and answered. The tool then exits with 0
  // for an allowed access and 1 for a denied one.
  for (const auto& path : {clean, bad}) {
    auto f = Inject({"--path", path, "--pid", "4242", "--name", "opener"});
    proto::ParsedEntry e;
    ASSERT_TRUE(Next(&c, &e));
    ASSERT_EQ(e.kind, proto::EntryKind::kRecord);
    EXPECT_STREQ(e.record.path, path.c_str());
    EXPECT_EQ(e.record.pid, 4242u);
    EXPECT_STREQ(e.record.proc_name, "opener");
    bool infected = path == bad;
    // The path checksum and request id are sent back exactly as the record gave them, since they
    // tell which request the verdict belongs to.
    proto::ScanResult r{e.record.path_crc32, e.record.request_id, infected ? kVerdictInfected : kVerdictClean};
    uint8_t b[32];
    proto::EncodeScanResult(r, b);
    ASSERT_EQ(c.CallMethod(kSelectorScanResult, {}, b, 32), kpi::kIOReturnSuccess);
    // The result is collected after the verdict was sent. Asking for it earlier would block this
    // thread, which is the one that has to answer.
    EXPECT_EQ(f.get(), infected ? 1 : 0);
  }
  // The file's verdict is now cached: no record, same answer.
  EXPECT_EQ(RunTool({Bin("qxav-inject"), "--path", bad}), 1);
  EXPECT_FALSE(kpi::DataQueueDataAvailable(queue_, queue_size_));
}

TEST_F(Simulator, SecondClientIsRefusedWhileTheFirstIsOpen) {
  SimClient first, second;
  OpenSession(&first);
  ASSERT_TRUE(second.Connect(socket_));
  // Opening a second user client succeeds; what is exclusive is the session, so the refusal comes
  // with the open command below.
  ASSERT_EQ(second.Open(kServiceClass, 0), kpi::kIOReturnSuccess);
  EXPECT_EQ(second.CallMethod(kSelectorCommand3, {kCmdOpen, static_cast<uint64_t>(getpid()), 48}),
            kpi::kIOReturnExclusiveAccess);
  // Once the first closes for good, the second may open.
  ASSERT_EQ(first.CallMethod(kSelectorCommand3, {kCmdClose, kCloseFinal, 0}), kpi::kIOReturnSuccess);
  first.Disconnect();
  EXPECT_EQ(second.CallMethod(kSelectorCommand3, {kCmdOpen, static_cast<uint64_t>(getpid()), 48}),
            kpi::kIOReturnSuccess);
}

TEST_F(Simulator, NonRootClientIsRefused) {
  // Even with the socket's mode opened up, the peer's credentials decide.
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  // The privileges are dropped in a child so that the test process stays root for the cleanup. The
  // child must leave through _exit, or it would go on to run the fixture's teardown and the
  // remaining tests itself.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because once the user id is no longer root the process may not change
    // its group. Exit code 3 tells a failed drop from the results of the test proper.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    SimClient c;
    if (!c.Connect(socket_)) _exit(0);
    _exit(c.Match(kServiceClass) == kpi::kIOReturnNotPrivileged ? 0 : 1);
  }
  EXPECT_EQ(Wait(child), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0600), 0);
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Simulator, ClientThatNeverAnswersMakesTheAccessWaitTheTimeout) {
  SimClient c;
  OpenSession(&c);
  std::string file = dir_ + "/slow";
  std::ofstream(file) << "data";
  auto start = std::chrono::steady_clock::now();
  // No one reads the queue, and the access is allowed once the time-out has passed: exit code 0.
  EXPECT_EQ(RunTool({Bin("qxav-inject"), "--path", file}), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // 11000 ms of kernel time at rate 20 is 550 ms, less 50 ms of tolerance, so at least 500 ms must
  // pass. The upper bound of 5 s would catch a time-out that ignored the clock rate and took the
  // full 11 s.
  EXPECT_GE(waited, std::chrono::milliseconds(static_cast<int>(11000 / kClockRate) - 50));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_NE(ReadFile(log_).find("): timeout\n"), std::string::npos);
}

TEST_F(Simulator, ClientThatDiesLetsWaitersGo) {
  // Held by pointer so that the client can be destroyed in the middle of the test.
  auto c = std::make_unique<SimClient>();
  OpenSession(c.get());
  std::string file = dir_ + "/held";
  std::ofstream(file) << "data";
  auto f = Inject({"--path", file});
  proto::ParsedEntry e;
  // Having the record in hand shows that the access has reached the driver before the connection
  // is dropped.
  ASSERT_TRUE(Next(c.get(), &e));
  c.reset();  // connection gone without a close
  EXPECT_EQ(f.get(), 0);
  // Released by the close, not by the time-out.
  EXPECT_EQ(ReadFile(log_).find("): timeout\n"), std::string::npos);
  // The kernel keeps running and serves a new client.
  SimClient again;
  // A full session is opened, not just a connection, which shows that the lost client no longer
  // holds the exclusive session.
  OpenSession(&again);
}

// A client of its own speaking the socket protocol, which keeps the queue
// memory's descriptor instead of only mapping it.
class RawClient {
 public:
  // A constructor has no status to return, so a failed connect leaves sock_ at -1 and the caller
  // has to ask connected(). A path longer than sun_path is cut short by snprintf.
  explicit RawClient(const std::string& socket_path) {
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
    if (sock_ >= 0 && ::connect(sock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(sock_);
      sock_ = -1;
    }
  }
  ~RawClient() {
    if (sock_ >= 0) ::close(sock_);
  }
  bool connected() const { return sock_ >= 0; }
  // The reply's status, or -1 when the exchange failed.
  int64_t RoundTrip(uint32_t type, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply,
                    int* fd = nullptr) {
    // Receives a descriptor that came along with the reply, and stays -1 when there was none.
    int got = -1;
    kpi::sim::FrameHeader h;
    // A reply shorter than 4 bytes has no room for the status and counts as a failed exchange. A
    // descriptor that came with it is closed, so that it does not leak.
    if (!kpi::sim::SendFrame(sock_, type, payload.data(), static_cast<uint32_t>(payload.size())) ||
        !kpi::sim::RecvFrame(sock_, &h, reply, &got) || reply->size() < 4) {
      if (got >= 0) ::close(got);
      return -1;
    }
    // With `fd` given, the descriptor passes to the caller, who must close it, and it is -1 when
    // the reply carried none. Without `fd` it is closed here.
    if (fd) {
      *fd = got;
    } else if (got >= 0) {
      ::close(got);
    }
    int32_t status;
    std::memcpy(&status, reply->data(), 4);
    return status;
  }
  // Appends raw bytes in the machine's own byte order, which is enough because both ends of a Unix
  // socket run on the same machine.
  static void Put(std::vector<uint8_t>* v, const void* p, size_t n) {
    v->insert(v->end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }

 private:
  int sock_ = -1;
};

// A client that shrinks (or grows) the queue memory it was handed must not
// bring the kernel down when it next writes a record there.
TEST_F(Simulator, ClientCannotResizeTheQueueMemory) {
  RawClient c(socket_);
  ASSERT_TRUE(c.connected());
  std::vector<uint8_t> p, r;
  // Payload of an open: the 4-byte client type, then the class name without its terminating zero,
  // so the frame's length tells where the name ends.
  uint32_t type = kUserClientType;
  RawClient::Put(&p, &type, 4);
  RawClient::Put(&p, kServiceClass, std::strlen(kServiceClass));
  ASSERT_EQ(c.RoundTrip(kpi::sim::kOpen, p, &r), kpi::kIOReturnSuccess);
  p.clear();
  // Payload of a call: selector and scalar count (8 bytes), three 64-bit scalars (24 bytes), then
  // the structure's size, 0 here (4 bytes), which makes 36 bytes.
  uint32_t call[2] = {kSelectorCommand3, 3};
  uint64_t scalars[3] = {kCmdOpen, static_cast<uint64_t>(getpid()), kLibraryProtocolVersion};
  uint32_t no_structure = 0;
  RawClient::Put(&p, call, sizeof(call));
  RawClient::Put(&p, scalars, sizeof(scalars));
  RawClient::Put(&p, &no_structure, 4);
  ASSERT_EQ(c.RoundTrip(kpi::sim::kCall, p, &r), kpi::kIOReturnSuccess);
  p.clear();
  uint32_t memory_type = kQueueMemoryType;
  RawClient::Put(&p, &memory_type, 4);
  int fd = -1;
  ASSERT_EQ(c.RoundTrip(kpi::sim::kMap, p, &r, &fd), kpi::kIOReturnSuccess);
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  // The reply is the 4-byte status followed by the 64-bit size of the memory, hence at least 12
  // bytes with the size at offset 4.
  ASSERT_GE(r.size(), 12u);
  std::memcpy(&size, r.data() + 4, 8);

  // Grown first, so that the shrink is what remains if either takes.
  for (off_t to : {static_cast<off_t>(size) * 2, off_t{0}}) {
    // Cleared first so that an EPERM left from an earlier call cannot satisfy the check. EPERM is
    // what ftruncate reports for a memfd sealed against growing and shrinking.
    errno = 0;
    EXPECT_EQ(ftruncate(fd, to), -1) << to;
    EXPECT_EQ(errno, EPERM) << to;
  }
  // The kernel writes the next record into that memory and lives on.
  std::string file = dir_ + "/after-resize";
  std::ofstream(file) << "data";
  EXPECT_EQ(Inject({"--path", file}).get(), 0);  // allowed after the time-out
  uint32_t pid = 0;
  SimClient alive;
  ASSERT_TRUE(alive.Connect(socket_));
  // The ping reports the daemon's process id. Finding the one that SetUp started proves it is the
  // same process, not a successor.
  EXPECT_EQ(alive.Ping(&pid), kpi::kIOReturnSuccess);
  EXPECT_EQ(static_cast<pid_t>(pid), daemon_);
  // And the client reads the record.
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(static_cast<uint64_t>(st.st_size), size);
  // A mapping stays valid after its descriptor is closed, so the descriptor can go at once.
  void* queue = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(queue, MAP_FAILED);
  uint8_t buf[kRecordSize];
  uint32_t n = sizeof(buf);
  ASSERT_EQ(kpi::DataQueueDequeue(queue, size, buf, &n), kpi::DequeueResult::kOk);
  EXPECT_STREQ(proto::ParseQueueEntry(buf, n).record.path, file.c_str());
  munmap(queue, size);
}

TEST_F(Simulator, BadMessagesAreAnsweredNotFatal) {
  SimClient c;
  ASSERT_TRUE(c.Connect(socket_));
  EXPECT_EQ(c.Match("no_such_class"), kpi::kIOReturnNoDevice);
  // Nothing has been opened on this connection yet, so the call is refused whatever its scalars
  // say.
  EXPECT_EQ(c.CallMethod(kSelectorCommand3, {1, 2, 3}), kpi::kIOReturnNotOpen);
  EXPECT_EQ(c.Open("no_such_class", 0), kpi::kIOReturnNoDevice);
  ASSERT_EQ(c.Open(kServiceClass, 0), kpi::kIOReturnSuccess);
  // One connection carries one user client; a second open on it is an error, even for the same
  // class.
  EXPECT_EQ(c.Open(kServiceClass, 0), kpi::kIOReturnBadArgument);
  void* addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(c.MapMemory(1, &addr, &size), kpi::kIOReturnNoMemory);
  EXPECT_EQ(c.CallMethod(680, {}), kpi::kIOReturnUnsupported);
  // A scan result is 32 bytes, so a 5-byte structure is turned down.
  EXPECT_EQ(c.CallMethod(kSelectorScanResult, {}, "short", 5), kpi::kIOReturnBadArgument);
  // Exit code 2 stands for bad usage, as opposed to 1 for a denied access.
  EXPECT_EQ(RunTool({Bin("qxav-inject")}), 2);
  EXPECT_EQ(RunTool({Bin("qxav-inject"), "--path", "/x", "--vtype", "bogus"}), 2);
  uint32_t pid = 0;
  // After all the refusals the same connection still works and the same process answers.
  EXPECT_EQ(c.Ping(&pid), kpi::kIOReturnSuccess);
  EXPECT_EQ(static_cast<pid_t>(pid), daemon_);
}

class WatchedFolder : public Simulator {
 protected:
  void SetUp() override {
    std::string why;
    // Asked only as root. For other users the base class skips the test with its own message.
    if (geteuid() == 0 && !kpi::sim::FanotifyFront::Available(&why)) {
      GTEST_SKIP() << "fanotify permission events are not available here: " << why;
    }
    // Must be set before the base SetUp runs, which reads it to decide whether to create the
    // folder and pass --watch.
    watch_ = "watched";
    Simulator::SetUp();
  }
};

TEST_F(WatchedFolder, RealOpenOfAnInfectedFileIsDenied) {
  SimClient c;
  OpenSession(&c);
  std::atomic<bool> stop{false};
  // The opens below block until a verdict comes, and this thread sits in RunTool meanwhile, so the
  // answers have to come from another one.
  std::thread responder([&] {
    while (!stop) {
      proto::ParsedEntry e;
      // The short time-out lets the loop look at `stop` about every 100 ms when the queue is
      // quiet.
      if (!Next(&c, &e, 100) || e.kind != proto::EntryKind::kRecord) continue;
      // Records with either flag have nobody waiting for a verdict, so none is sent.
      if (e.record.flags & (kFlagNoWait | kFlagNoReply)) continue;
      bool bad = std::strstr(e.record.path, "eicar") != nullptr;
      proto::ScanResult r{e.record.path_crc32, e.record.request_id, bad ? kVerdictInfected : kVerdictClean};
      uint8_t b[32];
      proto::EncodeScanResult(r, b);
      c.CallMethod(kSelectorScanResult, {}, b, 32);
    }
  });
  // Real opens by another process go through the driver.
  EXPECT_EQ(RunTool({"/bin/cat", watch_ + "/clean.txt"}), 0);
  // The checks while the responder runs are EXPECT, not ASSERT: returning early would destroy a
  // joinable std::thread, which ends the whole process.
  EXPECT_NE(RunTool({"/bin/cat", watch_ + "/eicar.com"}), 0);
  stop = true;
  // Joined before `c` goes out of scope, since the thread uses it by reference.
  responder.join();
}

// Does not use the Simulator fixture, because here the load tool itself has to start the daemon.
TEST(LoadTools, LoadAndUnloadByBundleIdentifier) {
  if (geteuid() != 0) GTEST_SKIP() << "the simulated kernel runs as root only";
  char tmpl[] = "/tmp/qxkext-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  setenv("QXKSIM_SOCKET", (dir + "/k.sock").c_str(), 1);
  setenv("QXKSIM_LOG", (dir + "/k.log").c_str(), 1);
  EXPECT_EQ(RunTool({Bin("kextunload"), "-b", kBundleIdentifier}), 1);  // not loaded
  // Exit code 1 means that the request failed, here for an identifier the tool does not know; 2
  // means that the command line was wrong.
  EXPECT_EQ(RunTool({Bin("kextload"), "-b", "com.example.other"}), 1);
  EXPECT_EQ(RunTool({Bin("kextload"), "-x"}), 2);
  // The daemon it starts keeps nothing of its caller's output: a caller
  // reading the tool's output through a pipe sees its end.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t tool = fork();
  if (tool == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl(Bin("kextload").c_str(), "kextload", "-b", kBundleIdentifier, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's own copy of the write end has to go, or the read below would never see the end of
  // the pipe.
  close(out[1]);
  int st = 0;
  waitpid(tool, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  char drain[256];
  // poll reports a hang-up even though only POLLIN is asked for, and read then returns 0. If the
  // pipe stays open and silent for 5 s, poll returns 0 and `ended` remains false.
  pollfd p{out[0], POLLIN, 0};
  bool ended = false;
  while (!ended && poll(&p, 1, 5000) == 1) ended = read(out[0], drain, sizeof drain) <= 0;
  EXPECT_TRUE(ended) << "the kernel daemon holds the load tool's output open";
  close(out[0]);
  EXPECT_EQ(RunTool({Bin("kextload"), "-b", kBundleIdentifier}), 0);  // already loaded
  SimClient c;
  ASSERT_TRUE(c.Connect(dir + "/k.sock"));
  EXPECT_EQ(c.Match(kServiceClass), kpi::kIOReturnSuccess);
  c.Disconnect();
  EXPECT_EQ(RunTool({Bin("kextunload"), "-b", kBundleIdentifier}), 0);
  // Unloading ends the daemon, so nothing accepts connections at the socket any more.
  EXPECT_FALSE(c.Connect(dir + "/k.sock"));
  EXPECT_NE(ReadFile(dir + "/k.log").find("[qxiokit] [debug] start kext"), std::string::npos);
  unsetenv("QXKSIM_SOCKET");
  unsetenv("QXKSIM_LOG");
  system(("rm -rf " + dir).c_str());
}

}  // namespace
