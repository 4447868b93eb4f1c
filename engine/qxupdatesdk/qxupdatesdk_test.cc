// libqxupdatesdk driven through its C entry points, loaded by path from the
// build, installing from file:// folders and from a loopback web server.
// For the https server with an untrusted certificate (the library's package
// flags may define it already).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/dynamic_library.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "engine/qxupdatesdk/test_web_server.h"
#include "engine/include/qxupdatesdk.h"
#include "engine/qxupdatesdk/crypto.h"
#include "engine/qxupdatesdk/manifest.h"

namespace tavro::qxupdatesdk {
namespace {

namespace fs = std::filesystem;

using base::testing::ReadFile;
using base::testing::WriteFile;

// Hashes with the same Sha256 class that the packing tool uses, so the digests fit the manifest's
// lower-case form.
std::string Sha(const std::string& s) {
  Sha256 h;
  h.Update(s.data(), s.size());
  return h.HexDigest();
}

// Holds the loaded library together with its entry points. The pointers are usable only while
// `lib` is alive, so this object must outlast every call through them.
struct UpdLib {
  std::unique_ptr<base::DynamicLibrary> lib;
  pfnQXUpdSdkCreate Create = nullptr;
  pfnQXUpdSdkDestroy Destroy = nullptr;
  pfnQXUpdSdkSetOption SetOption = nullptr;
  pfnQXUpdSdkPerformUpdate PerformUpdate = nullptr;
  pfnQXUpdSdkPerformInstall PerformInstall = nullptr;

  // Returns void because the ASSERT macros need that. A failure here ends only this function, so
  // the caller has to check for it, as SetUp does.
  void Load() {
    auto r = base::DynamicLibrary::Open(std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    lib = std::move(r.value());
    Create = lib->Function<pfnQXUpdSdkCreate>("QXUpdSdkCreate");
    Destroy = lib->Function<pfnQXUpdSdkDestroy>("QXUpdSdkDestroy");
    SetOption = lib->Function<pfnQXUpdSdkSetOption>("QXUpdSdkSetOption");
    PerformUpdate = lib->Function<pfnQXUpdSdkPerformUpdate>("QXUpdSdkPerformUpdate");
    PerformInstall = lib->Function<pfnQXUpdSdkPerformInstall>("QXUpdSdkPerformInstall");
    // A renamed or hidden export is reported here instead of crashing the first test that calls
    // it.
    ASSERT_TRUE(Create && Destroy && SetOption && PerformUpdate && PerformInstall);
  }
};

// Records every callback as "code" or "code:value" and answers retry
// requests from a queue (0 once it is empty).
struct Recorder {
  // Guards the two vectors below, as a callback runs on whichever thread performs the update.
  std::mutex mu;
  std::vector<std::string> events;
  // Taken from the front, one for each 80 or 81 event. In these tests 1 grants another try, while
  // 0 and -1 end the asking.
  std::vector<int32_t> retry_answers;

  // A static function, since the C interface takes a plain pointer; `ctx` is the Recorder given
  // with QXUPD_OPT_CALLBACK_CTX. The code decides how `data` may be read: as a C string for 40 and
  // 81, as an int32_t for the numbered ones, and not at all for the rest, such as 80.
  static int32_t Callback(int32_t code, void* data, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    std::string ev = std::to_string(code);
    switch (code) {
      case 40:
      case 81: ev += ":" + std::string(static_cast<const char*>(data)); break;
      case 50:
      case 60:
      case 70:
      case 90:
      case 91: ev += ":" + std::to_string(*static_cast<int32_t*>(data)); break;
      default: break;
    }
    std::lock_guard<std::mutex> lock(r->mu);
    r->events.push_back(ev);
    // Only these two codes use up a queued answer; progress events must not, or the retry counts
    // in the tests would shift.
    if (code != 80 && code != 81) return 0;
    if (r->retry_answers.empty()) return 0;
    int32_t a = r->retry_answers.front();
    r->retry_answers.erase(r->retry_answers.begin());
    return a;
  }
};

using testing::WebServer;

// A loopback server that answers every request in a hostile way: endless
// header lines as fast as the client takes them, or one header byte every
// `trickle` for ever. It counts what it sent and stops when destroyed.
class HostileServer {
 public:
  enum class Kind { kFlood, kTrickle };
  explicit HostileServer(Kind kind, std::chrono::milliseconds trickle = std::chrono::seconds(2))
      : kind_(kind), trickle_(trickle) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure the thread is never started and the port stays 0. Stop() copes with that because
    // it joins only a joinable thread.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is ready and all members exist.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() { Stop(); }

  // Ends the server thread; counts read afterwards include every send.
  void Stop() {
    {
      // The flag changes under the lock, so a thread about to wait in Stopping() cannot miss the
      // notification.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Tests call Stop() and the destructor calls it again; after the first join the thread is no
    // longer joinable, so the second call does nothing here.
    if (thread_.joinable()) thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/defs"; }
  // Complete only after Stop(): the client may have read bytes whose send
  // has not yet been counted.
  uint64_t BytesSent() const { return sent_.load(); }
  int Connections() const { return connections_.load(); }

 private:
  // Waits up to `wait` and returns true as soon as a stop is requested. With 0 it merely looks at
  // the flag; the trickle uses a long wait as its pause, which Stop() can cut short.
  bool Stopping(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [this] { return stop_; });
  }

  // Handles one connection at a time on the server thread and answers it until the client leaves
  // or the server is stopped.
  void Serve() {
    while (!Stopping(std::chrono::milliseconds(0))) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag even when no client ever connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      ++connections_;
      // A small send buffer keeps what the kernel holds for the client, and
      // so the count of bytes sent, close to what the client really read.
      int small = 4096;
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      // A send blocked by a client that has stopped reading gives up after 50 ms with EAGAIN,
      // which lets SendAll look at the stop flag.
      timeval tv{0, 50000};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // One read is enough: the request is not examined, as the answer is the same for all of
      // them.
      char req[4096];
      (void)::recv(conn.get(), req, sizeof req, 0);
      Answer(conn.get());
    }
  }

  // Sends until the client goes away or the server stops.
  void Answer(int fd) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // A well-formed header line of 112 bytes. The blank line that would end the headers is never
    // sent, so the client stays in the header phase.
    const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
    if (!SendAll(fd, status)) return;
    if (kind_ == Kind::kFlood) {
      while (!Stopping(std::chrono::milliseconds(0)) && SendAll(fd, line)) {
      }
      return;
    }
    // Sends one byte after each pause and starts the line again at its end: i = 112 is back at the
    // 'X'. Each byte is progress, so a limit on idle time alone would not end this.
    for (size_t i = 0; !Stopping(trickle_) && SendAll(fd, line.substr(i % line.size(), 1)); ++i) {
    }
  }

  // Loops because send may take only part of the data. Returns false once the client is gone or a
  // stop is requested while sending is held up.
  bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        // A timed-out or interrupted send is tried again unless the server is stopping; other
        // errors mean the connection is over.
        if ((errno == EAGAIN || errno == EINTR) && !Stopping(std::chrono::milliseconds(0))) continue;
        return false;
      }
      // Counted only after send has returned, which is why a reader has to stop the server first
      // for an exact number.
      sent_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Kind kind_;
  std::chrono::milliseconds trickle_;
  base::UniqueFd listener_;
  int port_ = 0;
  // Atomic because the server thread writes these counters while the test thread reads them.
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by `mu_`, with `cv_` announcing the change.
  bool stop_ = false;
  std::thread thread_;
};

// Gives each test its own temporary tree: a source in src, the target in defs/dbb and the
// currently used definitions in defs/dba. The usual course is to adjust `files_`, call MakeSource,
// take a handle from NewUpdater, perform the update and install, and compare events, return codes
// and folders.
class QxUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Load() can only end itself on failure; this wrapper also ends SetUp, so no test runs with
    // null entry points.
    ASSERT_NO_FATAL_FAILURE(lib_.Load());
    src_ = root_ / "src";
    target_ = root_ / "defs" / "dbb";
    current_ = root_ / "defs" / "dba";
    // Creates the parent only. Tests rely on target_ being absent until the library makes it.
    fs::create_directories(root_ / "defs");
    // Two shapes of file: a short one of 16 bytes, and one of 70000 bytes whose name has a space
    // that a web request must escape.
    files_ = {{"Plugins/main.db", "main definitions"}, {"extra/more data.bin", std::string(70000, 'x')}};
  }
  void TearDown() override {
    // Handles go before the members do, because they hold the address of `rec_` as callback
    // context and are released through `lib_`. Destroying one a second time would only return an
    // error.
    for (auto h : handles_) lib_.Destroy(h);
  }

  // Writes the source folder with its manifest for `files_`.
  void MakeSource(const std::string& version = "2.0.0", const std::string& sign_key = "") {
    Manifest m;
    m.version = version;
    m.time = 1700000000;
    // Manifest entries keep the order of `files_`, which the expected event order depends on.
    for (const auto& [path, data] : files_) {
      WriteFile(src_ / path, data);
      m.files.push_back({path, data.size(), Sha(data)});
    }
    // Kept as a member so tests can alter the exact text that was signed, or serve it themselves.
    manifest_ = EncodeManifest(m);
    WriteFile(src_ / "manifest", manifest_);
    if (!sign_key.empty()) WriteFile(src_ / "manifest.sig", SignEd25519(sign_key, manifest_) + "\n");
  }

  // Returns a handle with callback, source and both folders set; further options are up to the
  // test. Uses EXPECT because ASSERT does not compile in a function that returns a value.
  QXUPD_HANDLE NewUpdater(const std::string& remote) {
    QXUPD_HANDLE h = lib_.Create();
    EXPECT_NE(h, nullptr);
    // Stored before the options are set, so TearDown releases the handle whatever happens next.
    handles_.push_back(h);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_CALLBACK, reinterpret_cast<intptr_t>(&Recorder::Callback)), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_CALLBACK_CTX, reinterpret_cast<intptr_t>(&rec_)), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_SERVER, Text(remote)), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_TARGET_FOLDER, Text(target_.string())), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_CURRENT_FOLDER, Text(current_.string())), 0);
    return h;
  }

  // Passes the address of the text as the option value. It is valid only while `s` lives: for a
  // temporary such as target_.string(), until the end of the SetOption statement.
  static intptr_t Text(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }
  std::string FileUrl() const { return "file://" + src_.string(); }

  // Fits sources made with MakeSource's default version and fixed time, as both appear in the
  // expected update.txt.
  void ExpectInstalled() {
    for (const auto& [path, data] : files_) EXPECT_EQ(ReadFile(target_ / path), data) << path;
    EXPECT_EQ(ReadFile(target_ / "Plugins/update.txt"), "Version: 2.0.0\nUpdate time GMT: 1700000000\n");
    // The work folder must be gone after a successful install.
    EXPECT_FALSE(fs::exists(target_ / ".staging"));
  }

  // Returns a copy taken under the lock, so the caller can compare it while callbacks may still
  // arrive.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    return rec_.events;
  }

  // Declared first and so destroyed last: the library stays loaded while the other members go
  // away.
  UpdLib lib_;
  Recorder rec_;
  base::testing::TempDir tmp_{"qxupd"};
  // Must follow `tmp_`, since members are initialised in the order of declaration.
  fs::path root_ = tmp_.path();
  fs::path src_, target_, current_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string manifest_;
  std::vector<QXUPD_HANDLE> handles_;
};

// With two files, 60:2 comes first. Each file then brings 40 with its path, followed by 70 and 50
// with the count so far, and 90:2 closes the update. Only the install moves files into the target
// and reports 91:2.
TEST_F(QxUpdateTest, UpdateFromFileFolderReportsInOrderThenInstalls) {
  MakeSource();
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"60:2", "40:Plugins/main.db", "70:1", "50:1",
                                                "40:extra/more data.bin", "70:2", "50:2", "90:2"}));
  // Nothing is in place before the install.
  EXPECT_FALSE(fs::exists(target_ / "Plugins/main.db"));
  EXPECT_FALSE(fs::exists(target_ / "Plugins/update.txt"));
  ASSERT_EQ(lib_.PerformInstall(h), 0);
  EXPECT_EQ(Events().back(), "91:2");
  ExpectInstalled();
  // One install per update.
  EXPECT_EQ(lib_.PerformInstall(h), QXUPD_E_INSTALL_FAILED);
}

TEST_F(QxUpdateTest, UpdateFromLoopbackWebServer) {
  MakeSource();
  WebServer server(src_.string());
  QXUPD_HANDLE h = NewUpdater(server.Url());
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(Events().back(), "90:2");
  ASSERT_EQ(lib_.PerformInstall(h), 0);
  ExpectInstalled();
}

TEST_F(QxUpdateTest, ProxyAndItsCredentialsAreUsed) {
  MakeSource();
  // The server itself stands in for the proxy: it sees the request and the
  // proxy credentials.
  WebServer server(src_.string());
  // Points at a port other than the test server's, so the request can reach that server only by
  // way of the proxy option.
  QXUPD_HANDLE h = NewUpdater("http://127.0.0.1:1/defs");
  std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_PROXY, Text(proxy)), 0);
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_PROXY_AUTH, Text("user:secret")), 0);
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(server.ProxyAuth(), "Basic dXNlcjpzZWNyZXQ=");
}

// The version alone decides: the current folder has the same 2.0.0 but an older time, and still
// nothing is fetched. The run ends after 60:0 without a 90 event, and an install then has nothing
// to put in place.
TEST_F(QxUpdateTest, NothingNewAsksForNoInstall) {
  MakeSource();
  WriteFile(current_ / "Plugins/update.txt", "Version: 2.0.0\nUpdate time GMT: 1600000000\n");
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(Events(), std::vector<std::string>{"60:0"});
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(lib_.PerformInstall(h), QXUPD_E_INSTALL_FAILED);
}

// Unlike the case of an unchanged version, a new version with no files is a real update: 90:0
// follows 60:0, and the install succeeds and records the version in update.txt.
TEST_F(QxUpdateTest, EmptySourceReportsNoProgress) {
  files_.clear();
  MakeSource();
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"60:0", "90:0"}));
  ASSERT_EQ(lib_.PerformInstall(h), 0);
  EXPECT_EQ(ReadFile(target_ / "Plugins/update.txt"), "Version: 2.0.0\nUpdate time GMT: 1700000000\n");
}

TEST_F(QxUpdateTest, ChecksumMismatchIsRefused) {
  MakeSource();
  WriteFile(src_ / "extra/more data.bin", std::string(70000, 'y'));  // same size, other bytes
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  // One retry is granted. The first failure asks and gets 1, the second asks and gets 0 from the
  // empty queue, hence two 81 events.
  rec_.retry_answers = {1};
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE);
  auto ev = Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "81:extra/more data.bin"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "90:2"), 0);
  EXPECT_FALSE(fs::exists(target_ / ".staging"));
  // A failed update leaves nothing to install, so no update.txt may appear and claim the new
  // version.
  EXPECT_EQ(lib_.PerformInstall(h), QXUPD_E_INSTALL_FAILED);
  EXPECT_FALSE(fs::exists(target_ / "Plugins/update.txt"));
}

TEST_F(QxUpdateTest, OversizedFileIsRefused) {
  MakeSource();
  // The manifest was written for 16 bytes, while the server now offers 25. The retry queue is
  // empty, so the first 81 event is also the last.
  WriteFile(src_ / "Plugins/main.db", "main definitions and more");
  WebServer server(src_.string());
  QXUPD_HANDLE h = NewUpdater(server.Url());
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE);
  EXPECT_EQ(Events().back(), "81:Plugins/main.db");
}

TEST_F(QxUpdateTest, RetriesEndAtTheKeepsAskingLimit) {
  MakeSource();
  WriteFile(src_ / "Plugins/main.db", "tampered");
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  // More grants than the library will use, so its own limit has to end the loop. After the fifth
  // failed try it does not ask again, which leaves four 81 events.
  rec_.retry_answers = std::vector<int32_t>(20, 1);
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE);
  auto ev = Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "81:Plugins/main.db"), 4);  // five tries in all
}

TEST_F(QxUpdateTest, PathsLeavingTheTargetAreRefused) {
  for (const std::string bad : {"../escaped", "../../escaped", "/tmp/escaped", "a/../../escaped",
                                ".staging/../../escaped", "Plugins/update.txt"}) {
    fs::remove_all(src_);
    Manifest m;
    m.version = "2.0.0";
    // Size and hash belong to the text "evil", so the entry is well formed and the path is what
    // has to be refused. EncodeManifest writes the path as given.
    m.files.push_back({bad, 4, Sha("evil")});
    std::string text = EncodeManifest(m);
    WriteFile(src_ / "manifest", text);
    WriteFile(src_ / "x" / "escaped", "evil");
    QXUPD_HANDLE h = NewUpdater(FileUrl());
    EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE) << bad;
    EXPECT_FALSE(fs::exists(root_ / "defs" / "escaped")) << bad;
    EXPECT_FALSE(fs::exists(root_ / "escaped")) << bad;
    // Not even the target folder is created, because the manifest is refused before any file work.
    EXPECT_FALSE(fs::exists(target_)) << bad;
  }
  // All rounds share one recorder, so this covers every path in the list: no progress and no retry
  // request was reported.
  EXPECT_TRUE(Events().empty());
}

TEST_F(QxUpdateTest, UnreachableServerAsksToRetryUntilAborted) {
  int port;
  {
    // The server lives only for this block and serves to find a port number; once it is destroyed,
    // connecting to that port fails.
    WebServer gone("");
    port = gone.port();
  }
  QXUPD_HANDLE h = NewUpdater("http://127.0.0.1:" + std::to_string(port) + "/defs");
  // Two retries are granted and the third request is answered with -1, so code 80 is seen three
  // times.
  rec_.retry_answers = {1, 1, -1};
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_CANNOT_CONNECT);
  EXPECT_EQ(Events(), (std::vector<std::string>{"80", "80", "80"}));
}

TEST_F(QxUpdateTest, ServerErrors) {
  MakeSource();
  WebServer server(src_.string());
  // A web server that answers with 404 and a file source whose folder is missing give different
  // codes, although the manifest is absent in both.
  struct Case {
    std::string remote;
    int32_t want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/nothing-here", QXUPD_E_HTTP_404},
      {"file://" + (root_ / "missing").string(), QXUPD_E_BAD_REMOTE_LOCATION},
  };
  for (const auto& c : cases) {
    QXUPD_HANDLE h = NewUpdater(c.remote);
    EXPECT_EQ(lib_.PerformUpdate(h), c.want) << c.remote;
  }
  WriteFile(src_ / "manifest", "not a manifest\n");
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE);
  // Checked once for all three updaters, as they share the recorder: an answer of this kind is
  // final and brings no retry request.
  EXPECT_TRUE(Events().empty());
}

// Goes through the ways a signed source can be right or wrong. A signature problem gives
// QXUPD_E_INVALID_OBJECT; a file that does not fit a properly signed manifest gives
// QXUPD_E_INVALID_RESPONSE.
TEST_F(QxUpdateTest, SignedSources) {
  std::string key = (root_ / "k.pem").string(), pub = (root_ / "k.pub").string();
  std::string other = (root_ / "o.pem").string(), other_pub = (root_ / "o.pub").string();
  ASSERT_TRUE(GenerateEd25519(key, pub));
  ASSERT_TRUE(GenerateEd25519(other, other_pub));
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The private key must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key as a file (698) or as its PEM text (696).
  auto run_as = [&](int option, const std::string& trusted) {
    // Clears what an earlier run installed, so the result checked afterwards comes from this run.
    fs::remove_all(target_);
    QXUPD_HANDLE h = NewUpdater(FileUrl());
    EXPECT_EQ(lib_.SetOption(h, option, Text(trusted)), 0);
    int32_t r = lib_.PerformUpdate(h);
    // Returns the first error of the two steps, or 0 when both succeed.
    return r == 0 ? lib_.PerformInstall(h) : r;
  };
  auto run = [&](const std::string& trusted) { return run_as(QXUPD_OPT_TRUSTED_KEY, trusted); };
  MakeSource("2.0.0", key);
  EXPECT_EQ(run(pub), 0);
  ExpectInstalled();
  EXPECT_EQ(run_as(QXUPD_OPT_TRUSTED_KEY_PEM, ReadFile(pub)), 0);
  EXPECT_EQ(run_as(QXUPD_OPT_TRUSTED_KEY_PEM, ReadFile(other_pub)), QXUPD_E_INVALID_OBJECT);
  {
    QXUPD_HANDLE h = NewUpdater(FileUrl());
    // The path of a key file is not PEM text, so the option itself refuses it, before any update.
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_TRUSTED_KEY_PEM, Text(pub)), QXUPD_E_INVALID_OPTION_VALUE);
  }
  // Signed by someone else.
  EXPECT_EQ(run(other_pub), QXUPD_E_INVALID_OBJECT);
  // Manifest changed after signing.
  WriteFile(src_ / "manifest", manifest_ + "file 4 " + Sha("evil") + " evil\n");
  // The added entry is valid and its file really exists with the right content, which leaves the
  // signature as the only reason to refuse.
  WriteFile(src_ / "evil", "evil");
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_OBJECT);
  // Bad signature text, then none at all.
  MakeSource("2.0.0", key);
  // 128 hex digits have the correct form, so decoding succeeds and the refusal must come from the
  // signature check itself.
  WriteFile(src_ / "manifest.sig", std::string(128, '0'));
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_OBJECT);
  fs::remove(src_ / "manifest.sig");
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_OBJECT);
  // A file changed after signing: the manifest is genuine, the file is not.
  MakeSource("2.0.0", key);
  // Also 16 bytes long, so the size fits and only the hash can reveal the change.
  WriteFile(src_ / "Plugins/main.db", "main definitionZ");
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_RESPONSE);
  EXPECT_FALSE(fs::exists(target_ / "Plugins/update.txt"));
}

// Installs the sample that the build packs and signs with qxdefs_pack, checked against the public
// key beside it. Needs the built share folder next to the library folder.
TEST_F(QxUpdateTest, BuiltSampleSourceInstalls) {
  std::string share = fs::path(TAVRO_LIB_DIR).parent_path() / "share";
  QXUPD_HANDLE h = NewUpdater("file://" + share + "/defsrc");
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_TRUSTED_KEY, Text(share + "/defsrc-keys/defsrc.pub")), 0);
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  ASSERT_EQ(lib_.PerformInstall(h), 0);
  // rfind with position 0 tests for a prefix; the sample's version number is left open.
  EXPECT_EQ(ReadFile(target_ / "Plugins/update.txt").rfind("Version: ", 0), 0u);
}

TEST_F(QxUpdateTest, EndlessHeadersEndAtTheHeaderCap) {
  HostileServer flood(HostileServer::Kind::kFlood);
  QXUPD_HANDLE h = NewUpdater(flood.Url());
  // Were the cap not applied, the deadline would end the call instead, with
  // another code; it is long enough never to come first.
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_DOWNLOAD_TIMEOUT, 60), 0);
  // The code tells the two endings apart: QXUPD_E_INVALID_RESPONSE for the cap, QXUPD_E_IO_TIMEOUT
  // for a deadline.
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE);
  flood.Stop();
  EXPECT_EQ(flood.Connections(), 1);  // a bad answer is not asked for again
  // The default cap is 64 KiB; beyond it only what the sockets buffered got out.
  EXPECT_GT(flood.BytesSent(), 64u * 1024);
  // A loose upper bound, 128 times the cap, since bytes that only reached the socket buffers are
  // counted as sent.
  EXPECT_LT(flood.BytesSent(), 8u * 1024 * 1024);

  // A smaller cap ends the transfer earlier still.
  HostileServer flood2(HostileServer::Kind::kFlood);
  QXUPD_HANDLE h2 = NewUpdater(flood2.Url());
  ASSERT_EQ(lib_.SetOption(h2, QXUPD_OPT_DOWNLOAD_TIMEOUT, 60), 0);
  ASSERT_EQ(lib_.SetOption(h2, QXUPD_OPT_MAX_HEADER_BYTES, 1024), 0);
  EXPECT_EQ(lib_.PerformUpdate(h2), QXUPD_E_INVALID_RESPONSE);
  flood2.Stop();
  // Only a lower bound is checked: how much the buffers take beyond 1024 bytes depends on the
  // system.
  EXPECT_GT(flood2.BytesSent(), 1024u);
}

TEST_F(QxUpdateTest, TricklingServerEndsAtTheDeadlineAndFreesTheUpdater) {
  MakeSource();
  WebServer good(src_.string());
  // Each case sets one of the two limits to 3 seconds and the other to 0, so each limit has to end
  // the transfer by itself.
  struct Case {
    const char* name;
    int32_t download_timeout;
    int32_t sync_timeout;
  } cases[] = {
      {"per download", 3, 0},
      {"per sync", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte every 2 seconds arrives before the 3 second limit is reached, so the limit must count
    // total time and not time since the last byte.
    HostileServer trickle(HostileServer::Kind::kTrickle, std::chrono::seconds(2));
    QXUPD_HANDLE h = NewUpdater(trickle.Url());
    ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_DOWNLOAD_TIMEOUT, c.download_timeout), 0);
    ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_SYNC_TIMEOUT, c.sync_timeout), 0);
    // The retry asked for is granted: only the sync deadline stops it.
    rec_.retry_answers = {c.sync_timeout > 0 ? 1 : 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_IO_TIMEOUT);
    // Without a deadline the trickle never ends; the bound is loose on purpose.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The same updater takes its next sync: its lock was released.
    ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_SERVER, Text(good.Url())), 0);
    // A real update on the same handle. It would block or fail if the timed-out call had left the
    // updater busy.
    EXPECT_EQ(lib_.PerformUpdate(h), 0);
    rec_.events.clear();
  }
}

TEST_F(QxUpdateTest, DestroyEndsAStalledDownload) {
  HostileServer trickle(HostileServer::Kind::kTrickle, std::chrono::seconds(30));
  // Not stored in handles_, because the test destroys the handle itself while a call is running.
  QXUPD_HANDLE h = lib_.Create();
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_SERVER, Text(trickle.Url())), 0);
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_TARGET_FOLDER, Text(target_.string())), 0);
  // Starts at 1 so that a value never stored by the thread cannot pass for success.
  std::atomic<int32_t> result{1};
  // The update runs on its own thread because it blocks in the download. Waiting for the
  // connection below makes sure that Destroy meets a transfer in progress.
  std::thread sync([&] { result = lib_.PerformUpdate(h); });
  while (trickle.Connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Returns without waiting for the update: the running call keeps its own reference to the
  // updater, which is freed when that call ends.
  EXPECT_EQ(lib_.Destroy(h), 0);
  sync.join();  // would hang for the default deadline of ten minutes otherwise
  EXPECT_EQ(result.load(), QXUPD_E_SERVICE_STOPPED);
}

TEST_F(QxUpdateTest, HttpsNeedsATrustedCertificate) {
  WebServer plain("");
  // An https address on a server that speaks plain HTTP, so the TLS handshake cannot succeed.
  QXUPD_HANDLE h = NewUpdater("https://127.0.0.1:" + std::to_string(plain.port()) + "/defs");
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_CANNOT_CONNECT);

  // A certificate valid for the address but signed by no trusted authority.
  MakeSource();
  std::string key = (root_ / "tls.key").string(), cert = (root_ / "tls.crt").string();
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    key + " -out " + cert + " 2>/dev/null";
  // Needs the openssl command on the machine running the test.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  // The manifest is really there under the requested path, so a client that skipped the
  // certificate check would get past the connection and return something else.
  tls.Get("/defs/manifest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest_, "application/octet-stream");
  });
  // Bound before the thread starts, so the port is known when the address is built.
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { tls.listen_after_bind(); });
  QXUPD_HANDLE hs = NewUpdater("https://127.0.0.1:" + std::to_string(port) + "/defs");
  EXPECT_EQ(lib_.PerformUpdate(hs), QXUPD_E_CANNOT_CONNECT);
  while (!tls.is_running()) std::this_thread::yield();
  tls.stop();
  serve.join();
}

TEST_F(QxUpdateTest, OptionsAreChecked) {
  QXUPD_HANDLE h = lib_.Create();
  handles_.push_back(h);
  // One handle takes all the values in turn, each judged separately. The forms tried include an
  // unknown scheme, a missing or malformed host, a port outside the range, relative folders, and
  // null or empty text.
  struct Case {
    int32_t option;
    const char* value;
    int32_t want;
  } cases[] = {
      {QXUPD_OPT_SERVER, "ftp://host/defs", QXUPD_E_INVALID_URL},
      {QXUPD_OPT_SERVER, "defs", QXUPD_E_INVALID_URL},
      {QXUPD_OPT_SERVER, "http://", QXUPD_E_BAD_SERVER_NAME},
      {QXUPD_OPT_SERVER, "http://bad host/", QXUPD_E_BAD_SERVER_NAME},
      {QXUPD_OPT_SERVER, "http://host:99999/", QXUPD_E_BAD_SERVER_NAME},
      {QXUPD_OPT_SERVER, "http://host/a?b", QXUPD_E_INVALID_URL},
      {QXUPD_OPT_SERVER, "file://relative", QXUPD_E_BAD_REMOTE_LOCATION},
      {QXUPD_OPT_SERVER, "", QXUPD_E_INVALID_OPTION_VALUE},
      {QXUPD_OPT_SERVER, nullptr, QXUPD_E_INVALID_OPTION_VALUE},
      {QXUPD_OPT_SERVER, "https://defs.example:8443/v1", 0},
      {QXUPD_OPT_TARGET_FOLDER, "relative", QXUPD_E_BAD_LOCAL_PATH},
      {QXUPD_OPT_TARGET_FOLDER, nullptr, QXUPD_E_BAD_LOCAL_PATH},
      {QXUPD_OPT_CURRENT_FOLDER, "", QXUPD_E_BAD_LOCAL_PATH},
      {QXUPD_OPT_PROXY, "proxyhost", QXUPD_E_BAD_PROXY_NAME},
      {QXUPD_OPT_PROXY, "proxy:0", QXUPD_E_BAD_PROXY_NAME},
      {QXUPD_OPT_PROXY, "http://proxy:3128", 0},
      {QXUPD_OPT_PROXY_AUTH, nullptr, QXUPD_E_INVALID_OPTION_VALUE},
      {12345, "x", QXUPD_E_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib_.SetOption(h, c.option, reinterpret_cast<intptr_t>(c.value)), c.want)
        << c.option << " " << (c.value ? c.value : "(null)");
  }
  // Numbers are passed in `value` directly, not through a pointer. 1 << 31 is 2147483648, one more
  // than an int32_t can hold, and must be refused rather than cut to a negative number.
  struct Number {
    int32_t option;
    intptr_t value;
    int32_t want;
  } numbers[] = {
      {QXUPD_OPT_DOWNLOAD_TIMEOUT, 30, 0},
      {QXUPD_OPT_DOWNLOAD_TIMEOUT, 0, 0},
      {QXUPD_OPT_DOWNLOAD_TIMEOUT, -1, QXUPD_E_INVALID_OPTION_VALUE},
      {QXUPD_OPT_SYNC_TIMEOUT, intptr_t{1} << 31, QXUPD_E_INVALID_OPTION_VALUE},
      {QXUPD_OPT_LOW_SPEED_LIMIT, 512, 0},
      {QXUPD_OPT_LOW_SPEED_TIME, 10, 0},
      {QXUPD_OPT_MAX_HEADER_BYTES, 16384, 0},
      {QXUPD_OPT_MAX_HEADER_BYTES, -5, QXUPD_E_INVALID_OPTION_VALUE},
  };
  for (const auto& n : numbers) {
    EXPECT_EQ(lib_.SetOption(h, n.option, n.value), n.want) << n.option << " " << n.value;
  }
  QXUPD_HANDLE bare = lib_.Create();
  handles_.push_back(bare);
  // With nothing set, the missing source is reported first.
  EXPECT_EQ(lib_.PerformUpdate(bare), QXUPD_E_BAD_REMOTE_LOCATION);
  // Accepted although the folder does not exist, as the option checks only the form. The next call
  // then reports the missing target folder, so that is checked before the source is read.
  ASSERT_EQ(lib_.SetOption(bare, QXUPD_OPT_SERVER, Text("file:///nonexistent")), 0);
  EXPECT_EQ(lib_.PerformUpdate(bare), QXUPD_E_BAD_LOCAL_PATH);

  QXUPD_HANDLE gone = lib_.Create();
  EXPECT_EQ(lib_.Destroy(gone), 0);
  // A destroyed handle is looked up and not found, so a second Destroy and later calls return an
  // error instead of touching freed memory.
  EXPECT_EQ(lib_.Destroy(gone), QXUPD_E_INVALID_PARAMETER);
  EXPECT_EQ(lib_.SetOption(gone, QXUPD_OPT_SERVER, Text("file:///x")), QXUPD_E_INVALID_PARAMETER);
  EXPECT_EQ(lib_.PerformUpdate(gone), QXUPD_E_INVALID_PARAMETER);
  // Null is handled like any other unknown handle.
  EXPECT_EQ(lib_.PerformInstall(nullptr), QXUPD_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tavro::qxupdatesdk
