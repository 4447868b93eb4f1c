// libqxupdatesdk driven through its C entry points, loaded by path from the
// build, installing from file:// folders and from a loopback web server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/dynamic_library.h"
#include "engine/include/qxupdatesdk.h"
#include "engine/qxupdatesdk/crypto.h"
#include "engine/qxupdatesdk/manifest.h"

namespace tavro::qxupdatesdk {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string Sha(const std::string& s) {
  Sha256 h;
  h.Update(s.data(), s.size());
  return h.HexDigest();
}

struct UpdLib {
  std::unique_ptr<base::DynamicLibrary> lib;
  pfnQXUpdSdkCreate Create = nullptr;
  pfnQXUpdSdkDestroy Destroy = nullptr;
  pfnQXUpdSdkSetOption SetOption = nullptr;
  pfnQXUpdSdkPerformUpdate PerformUpdate = nullptr;
  pfnQXUpdSdkPerformInstall PerformInstall = nullptr;

  void Load() {
    auto r = base::DynamicLibrary::Open(std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    lib = std::move(r.value());
    Create = lib->Function<pfnQXUpdSdkCreate>("QXUpdSdkCreate");
    Destroy = lib->Function<pfnQXUpdSdkDestroy>("QXUpdSdkDestroy");
    SetOption = lib->Function<pfnQXUpdSdkSetOption>("QXUpdSdkSetOption");
    PerformUpdate = lib->Function<pfnQXUpdSdkPerformUpdate>("QXUpdSdkPerformUpdate");
    PerformInstall = lib->Function<pfnQXUpdSdkPerformInstall>("QXUpdSdkPerformInstall");
    ASSERT_TRUE(Create && Destroy && SetOption && PerformUpdate && PerformInstall);
  }
};

// Records every callback as "code" or "code:value" and answers retry
// requests from a queue (0 once it is empty).
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<int32_t> retry_answers;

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
    if (code != 80 && code != 81) return 0;
    if (r->retry_answers.empty()) return 0;
    int32_t a = r->retry_answers.front();
    r->retry_answers.erase(r->retry_answers.begin());
    return a;
  }
};

// A web server on 127.0.0.1 serving a folder under /defs, stopped and joined
// on destruction.
class WebServer {
 public:
  explicit WebServer(const std::string& dir) {
    if (!dir.empty()) srv_.set_mount_point("/defs", dir);
    srv_.set_pre_routing_handler([this, dir](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.has_header("Proxy-Authorization")) proxy_auth_ = req.get_header_value("Proxy-Authorization");
      // As a proxy it is asked for absolute addresses; it answers those
      // whose path lies under /defs from the folder.
      size_t at = req.path.find("/defs/");
      if (req.path.rfind("http://", 0) == 0 && at != std::string::npos && !dir.empty()) {
        std::string rel = req.path.substr(at + 6);
        if (rel.find("..") == std::string::npos && fs::exists(fs::path(dir) / rel)) {
          res.set_content(ReadFile(fs::path(dir) / rel), "application/octet-stream");
        } else {
          res.status = 404;
        }
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~WebServer() {
    // stop() before the loop runs would leave the loop running for ever.
    while (!srv_.is_running()) std::this_thread::yield();
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/defs"; }
  std::string ProxyAuth() {
    std::lock_guard<std::mutex> lock(mu_);
    return proxy_auth_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string proxy_auth_;
};

class QxUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(lib_.Load());
    char tmpl[] = "/tmp/qxupd.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    src_ = root_ / "src";
    target_ = root_ / "defs" / "dbb";
    current_ = root_ / "defs" / "dba";
    fs::create_directories(root_ / "defs");
    files_ = {{"Plugins/main.db", "main definitions"}, {"extra/more data.bin", std::string(70000, 'x')}};
  }
  void TearDown() override {
    for (auto h : handles_) lib_.Destroy(h);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes the source folder with its manifest for `files_`.
  void MakeSource(const std::string& version = "2.0.0", const std::string& sign_key = "") {
    Manifest m;
    m.version = version;
    m.time = 1700000000;
    for (const auto& [path, data] : files_) {
      WriteFile(src_ / path, data);
      m.files.push_back({path, data.size(), Sha(data)});
    }
    manifest_ = EncodeManifest(m);
    WriteFile(src_ / "manifest", manifest_);
    if (!sign_key.empty()) WriteFile(src_ / "manifest.sig", SignEd25519(sign_key, manifest_) + "\n");
  }

  QXUPD_HANDLE NewUpdater(const std::string& remote) {
    QXUPD_HANDLE h = lib_.Create();
    EXPECT_NE(h, nullptr);
    handles_.push_back(h);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_CALLBACK, reinterpret_cast<intptr_t>(&Recorder::Callback)), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_CALLBACK_CTX, reinterpret_cast<intptr_t>(&rec_)), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_SERVER, Text(remote)), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_TARGET_FOLDER, Text(target_.string())), 0);
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_CURRENT_FOLDER, Text(current_.string())), 0);
    return h;
  }

  static intptr_t Text(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }
  std::string FileUrl() const { return "file://" + src_.string(); }

  void ExpectInstalled() {
    for (const auto& [path, data] : files_) EXPECT_EQ(ReadFile(target_ / path), data) << path;
    EXPECT_EQ(ReadFile(target_ / "Plugins/update.txt"), "Version: 2.0.0\nUpdate time GMT: 1700000000\n");
    EXPECT_FALSE(fs::exists(target_ / ".staging"));
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    return rec_.events;
  }

  UpdLib lib_;
  Recorder rec_;
  fs::path root_, src_, target_, current_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string manifest_;
  std::vector<QXUPD_HANDLE> handles_;
};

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
  QXUPD_HANDLE h = NewUpdater("http://127.0.0.1:1/defs");
  std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_PROXY, Text(proxy)), 0);
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_PROXY_AUTH, Text("user:secret")), 0);
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(server.ProxyAuth(), "Basic dXNlcjpzZWNyZXQ=");
}

TEST_F(QxUpdateTest, NothingNewAsksForNoInstall) {
  MakeSource();
  WriteFile(current_ / "Plugins/update.txt", "Version: 2.0.0\nUpdate time GMT: 1600000000\n");
  QXUPD_HANDLE h = NewUpdater(FileUrl());
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  EXPECT_EQ(Events(), std::vector<std::string>{"60:0"});
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(lib_.PerformInstall(h), QXUPD_E_INSTALL_FAILED);
}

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
  rec_.retry_answers = {1};
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE);
  auto ev = Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "81:extra/more data.bin"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "90:2"), 0);
  EXPECT_FALSE(fs::exists(target_ / ".staging"));
  EXPECT_EQ(lib_.PerformInstall(h), QXUPD_E_INSTALL_FAILED);
  EXPECT_FALSE(fs::exists(target_ / "Plugins/update.txt"));
}

TEST_F(QxUpdateTest, OversizedFileIsRefused) {
  MakeSource();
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
    m.files.push_back({bad, 4, Sha("evil")});
    std::string text = EncodeManifest(m);
    WriteFile(src_ / "manifest", text);
    WriteFile(src_ / "x" / "escaped", "evil");
    QXUPD_HANDLE h = NewUpdater(FileUrl());
    EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_INVALID_RESPONSE) << bad;
    EXPECT_FALSE(fs::exists(root_ / "defs" / "escaped")) << bad;
    EXPECT_FALSE(fs::exists(root_ / "escaped")) << bad;
    EXPECT_FALSE(fs::exists(target_)) << bad;
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(QxUpdateTest, UnreachableServerAsksToRetryUntilAborted) {
  int port;
  {
    WebServer gone("");
    port = gone.port();
  }
  QXUPD_HANDLE h = NewUpdater("http://127.0.0.1:" + std::to_string(port) + "/defs");
  rec_.retry_answers = {1, 1, -1};
  EXPECT_EQ(lib_.PerformUpdate(h), QXUPD_E_CANNOT_CONNECT);
  EXPECT_EQ(Events(), (std::vector<std::string>{"80", "80", "80"}));
}

TEST_F(QxUpdateTest, ServerErrors) {
  MakeSource();
  WebServer server(src_.string());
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
  EXPECT_TRUE(Events().empty());
}

TEST_F(QxUpdateTest, SignedSources) {
  std::string key = (root_ / "k.pem").string(), pub = (root_ / "k.pub").string();
  std::string other = (root_ / "o.pem").string(), other_pub = (root_ / "o.pub").string();
  ASSERT_TRUE(GenerateEd25519(key, pub));
  ASSERT_TRUE(GenerateEd25519(other, other_pub));
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto run = [&](const std::string& trusted) {
    fs::remove_all(target_);
    QXUPD_HANDLE h = NewUpdater(FileUrl());
    EXPECT_EQ(lib_.SetOption(h, QXUPD_OPT_TRUSTED_KEY, Text(trusted)), 0);
    int32_t r = lib_.PerformUpdate(h);
    return r == 0 ? lib_.PerformInstall(h) : r;
  };
  MakeSource("2.0.0", key);
  EXPECT_EQ(run(pub), 0);
  ExpectInstalled();
  // Signed by someone else.
  EXPECT_EQ(run(other_pub), QXUPD_E_INVALID_OBJECT);
  // Manifest changed after signing.
  WriteFile(src_ / "manifest", manifest_ + "file 4 " + Sha("evil") + " evil\n");
  WriteFile(src_ / "evil", "evil");
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_OBJECT);
  // Bad signature text, then none at all.
  MakeSource("2.0.0", key);
  WriteFile(src_ / "manifest.sig", std::string(128, '0'));
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_OBJECT);
  fs::remove(src_ / "manifest.sig");
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_OBJECT);
  // A file changed after signing: the manifest is genuine, the file is not.
  MakeSource("2.0.0", key);
  WriteFile(src_ / "Plugins/main.db", "main definitionZ");
  EXPECT_EQ(run(pub), QXUPD_E_INVALID_RESPONSE);
  EXPECT_FALSE(fs::exists(target_ / "Plugins/update.txt"));
}

TEST_F(QxUpdateTest, BuiltSampleSourceInstalls) {
  std::string share = fs::path(TAVRO_LIB_DIR).parent_path() / "share";
  QXUPD_HANDLE h = NewUpdater("file://" + share + "/defsrc");
  ASSERT_EQ(lib_.SetOption(h, QXUPD_OPT_TRUSTED_KEY, Text(share + "/defsrc-keys/defsrc.pub")), 0);
  ASSERT_EQ(lib_.PerformUpdate(h), 0);
  ASSERT_EQ(lib_.PerformInstall(h), 0);
  EXPECT_EQ(ReadFile(target_ / "Plugins/update.txt").rfind("Version: ", 0), 0u);
}

TEST_F(QxUpdateTest, OptionsAreChecked) {
  QXUPD_HANDLE h = lib_.Create();
  handles_.push_back(h);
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
  QXUPD_HANDLE bare = lib_.Create();
  handles_.push_back(bare);
  EXPECT_EQ(lib_.PerformUpdate(bare), QXUPD_E_BAD_REMOTE_LOCATION);
  ASSERT_EQ(lib_.SetOption(bare, QXUPD_OPT_SERVER, Text("file:///nonexistent")), 0);
  EXPECT_EQ(lib_.PerformUpdate(bare), QXUPD_E_BAD_LOCAL_PATH);

  QXUPD_HANDLE gone = lib_.Create();
  EXPECT_EQ(lib_.Destroy(gone), 0);
  EXPECT_EQ(lib_.Destroy(gone), QXUPD_E_INVALID_PARAMETER);
  EXPECT_EQ(lib_.SetOption(gone, QXUPD_OPT_SERVER, Text("file:///x")), QXUPD_E_INVALID_PARAMETER);
  EXPECT_EQ(lib_.PerformUpdate(gone), QXUPD_E_INVALID_PARAMETER);
  EXPECT_EQ(lib_.PerformInstall(nullptr), QXUPD_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tavro::qxupdatesdk
