#include "core/update/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "core/update/bridge.h"
#include "core/update/fake_updater_lib.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<log::MemoryWriter>();
    logger_ = log::Logger(writer_, {});
    config_.remote = "http://defs.example/qx/av64bit";
  }
  void TearDown() override {
    svc_.reset();
  }

  // A service over a fake library kept in fake_.
  void OpenFake() {
    ServiceOptions opts;
    opts.load = [this](const std::string&) -> std::unique_ptr<UpdaterLib> {
      auto f = std::make_unique<FakeUpdaterLib>();
      fake_ = f.get();
      return f;
    };
    auto r = Service::New(config_, logger_, opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    svc_ = std::move(r.value());
  }

  // Sync into dir_/next, recording what the callback saw.
  base::Result<bool> Sync(const std::string& extra = "") {
    seen_.clear();
    return svc_->Sync(dir_ + "/next", extra, [this](int32_t code, const std::string& text) {
      seen_.push_back(std::to_string(code) + ":" + text);
      return code == 80 ? 1 : 0;
    });
  }

  base::testing::TempDir tmp_{"updsvc"};
  std::string dir_ = tmp_.path();
  std::shared_ptr<log::MemoryWriter> writer_;
  log::Logger logger_;
  Config config_;
  FakeUpdaterLib* fake_ = nullptr;
  std::unique_ptr<Service> svc_;
  std::vector<std::string> seen_;
};

TEST_F(UpdateServiceTest, LoadsTheLibraryByPath) {
  config_.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
  auto r = Service::New(config_, logger_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(writer_->Text().find("\"msg\":\"created\""), std::string::npos);
  (*r)->Close();
  (*r)->Close();
  const std::string log = writer_->Text();
  EXPECT_EQ(log.find("\"msg\":\"closing\""), log.rfind("\"msg\":\"closing\""));
  EXPECT_NE(log.find("\"msg\":\"closed\""), std::string::npos);
}

// A source that takes the connection and never answers: the download hangs
// until the library's own bounds, minutes away. Cancelling ends it now.
TEST_F(UpdateServiceTest, CancelEndsADownloadInFlight) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config_.remote = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/defs";
  config_.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
  auto r = Service::New(config_, logger_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  svc_ = std::move(r.value());

  std::atomic<bool> done{false};
  base::Result<bool> got = false;
  std::thread sync([&] {
    got = svc_->Sync(dir_ + "/next", "", nullptr);
    done = true;
  });
  // Until the sync has its updater and sees the cancellation.
  while (!done) {
    svc_->CancelSyncs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sync.join();
  ::close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "service stopped");
}

TEST_F(UpdateServiceTest, MissingLibraryOrEntryPoint) {
  for (const std::string& lib : {dir_ + "/none.dylib", std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib"}) {
    config_.sdk.lib = lib;
    auto r = Service::New(config_, logger_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "failed to load update library");
  }
  std::string asked;
  ServiceOptions opts;
  opts.load = [&](const std::string& path) -> std::unique_ptr<UpdaterLib> {
    asked = path;
    return nullptr;
  };
  config_.sdk.lib = "";
  EXPECT_FALSE(Service::New(config_, logger_, opts).ok());
  EXPECT_EQ(asked, "libqxupdatesdk.dylib");
}

TEST_F(UpdateServiceTest, OptionOrder) {
  config_.trusted_key = "/etc/tavro/defs.pub";
  config_.proxy = {"proxy.example:3128", "user:secret"};
  OpenFake();
  ASSERT_TRUE(Sync(dir_ + "/current").ok());
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{
                              "Create", "SetOption 602 callback", "SetOption 603 ctx",
                              "SetOption 600 http://defs.example/qx/av64bit",
                              "SetOption 699 " + dir_ + "/next", "SetOption 697 " + dir_ + "/current",
                              "SetOption 698 /etc/tavro/defs.pub", "SetOption 1 proxy.example:3128",
                              "SetOption 2 user:secret", "PerformUpdate", "Destroy"}));
  EXPECT_EQ(fake_->callback, &goUpdateCallback);
}

TEST_F(UpdateServiceTest, OptionalOptionsLeftOut) {
  struct Case {
    std::string server, auth;
    std::vector<std::string> proxy_calls;
  };
  OpenFake();
  for (const Case& c : std::vector<Case>{{"", "user:secret", {}},
                                         {"proxy:8080", "", {"SetOption 1 proxy:8080"}},
                                         {"proxy:8080", "u:p", {"SetOption 1 proxy:8080", "SetOption 2 u:p"}}}) {
    ASSERT_FALSE(svc_->SetProxy(c.server, c.auth));
    fake_->calls.clear();
    ASSERT_TRUE(Sync().ok());
    std::vector<std::string> want = {"Create", "SetOption 602 callback", "SetOption 603 ctx",
                                     "SetOption 600 http://defs.example/qx/av64bit",
                                     "SetOption 699 " + dir_ + "/next"};
    want.insert(want.end(), c.proxy_calls.begin(), c.proxy_calls.end());
    want.insert(want.end(), {"PerformUpdate", "Destroy"});
    EXPECT_EQ(fake_->calls, want) << c.server << " " << c.auth;
  }
}

TEST_F(UpdateServiceTest, ProxyCredentialsNeverLogged) {
  config_.proxy = {"http://admin:hunter2@proxy.example:3128", "user:s3cr3t"};
  OpenFake();
  fake_->update_result = -2103;
  auto r = Sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "cloud not login");
  const std::string log = writer_->Text();
  EXPECT_NE(log.find("\"msg\":\"updater proxy\""), std::string::npos);
  EXPECT_NE(log.find("http://proxy.example:3128"), std::string::npos);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(UpdateServiceTest, RefusedOptionDestroysTheUpdater) {
  OpenFake();
  fake_->option_results[603] = -1000;
  auto r = Sync("/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid option value");
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"Create", "SetOption 602 callback", "SetOption 603 ctx", "Destroy"}));
  // Nothing registered under the id it was to have.
  int32_t v = 1;
  EXPECT_EQ(goUpdateCallback(90, &v, fake_->ctx), 0);

  fake_->option_results = {{1, -2001}};
  ASSERT_FALSE(svc_->SetProxy("bad proxy", ""));
  fake_->calls.clear();
  r = Sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "bad proxy name");
  EXPECT_EQ(fake_->calls.back(), "Destroy");
}

TEST_F(UpdateServiceTest, CreateFails) {
  OpenFake();
  fake_->create_fails = true;
  auto r = Sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to create updater");
}

TEST_F(UpdateServiceTest, InstallOnlyAfterCodeNinety) {
  OpenFake();
  fake_->update_script = {{60, 2, ""}, {40, 0, "Plugins/a.qsd"}, {70, 1, ""}, {50, 1, ""}};
  auto r = Sync();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(std::count(fake_->calls.begin(), fake_->calls.end(), "PerformInstall"), 0);

  fake_->update_script.push_back({90, 2, ""});
  fake_->install_script = {{91, 2, ""}};
  fake_->calls.clear();
  r = Sync();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(fake_->calls.back(), "Destroy");
  EXPECT_EQ(fake_->calls[fake_->calls.size() - 2], "PerformInstall");
  // No callback is in force during the install.
  EXPECT_EQ(seen_, (std::vector<std::string>{"60:2", "40:Plugins/a.qsd", "70:1", "50:1", "90:2"}));
  EXPECT_EQ(fake_->answers.back(), 0);

  fake_->install_result = -2005;
  r = Sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "install failed");
  EXPECT_NE(writer_->Text().find("\"msg\":\"install failed\""), std::string::npos);
}

TEST_F(UpdateServiceTest, CallbackTextsAndAnswers) {
  OpenFake();
  fake_->update_script = {{40, 0, "Plugins/x"}, {80, 0, ""}, {81, 0, "Plugins/x"}, {91, 7, ""}, {33, 5, ""}};
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(seen_, (std::vector<std::string>{"40:Plugins/x", "80:", "81:", "91:7", "33:"}));
  EXPECT_EQ(fake_->answers, (std::vector<int32_t>{0, 1, 0, 0, 0}));
  // After PerformUpdate returned, and for an id nobody holds, the answer is 0.
  int32_t v = 1;
  seen_.clear();
  EXPECT_EQ(fake_->callback(80, &v, fake_->ctx), 0);
  EXPECT_EQ(goUpdateCallback(80, nullptr, reinterpret_cast<void*>(intptr_t{0x7fffff00})), 0);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(UpdateServiceTest, EachUpdaterHasTheNextId) {
  OpenFake();
  ASSERT_TRUE(Sync().ok());
  auto first = reinterpret_cast<intptr_t>(fake_->ctx);
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(reinterpret_cast<intptr_t>(fake_->ctx), first + 1);
  EXPECT_GE(first, 1);
}

TEST_F(UpdateServiceTest, ErrorTexts) {
  const std::map<int32_t, std::string> want = {
      {-1000, "invalid option value"}, {-1001, "invalid parameter"}, {-2000, "bad server name"},
      {-2001, "bad proxy name"}, {-2002, "bad remote location"}, {-2003, "bad local path"},
      {-2004, "invalid object"}, {-2005, "install failed"}, {-2006, "install cannot create symlink"},
      {-2100, "cannot connect"}, {-2101, "http error 202"}, {-2102, "http error 403"},
      {-2103, "cloud not login"}, {-2104, "invalid url"}, {-2105, "invalid write param"},
      {-2106, "http error"}, {-2107, "write error"}, {-2108, "io timeout"}, {-2109, "io recv error"},
      {-2110, "io send error"}, {-2111, "invalid response"}, {-2112, "http error 404"},
      {-2200, "service stopped"}, {-3000, "unknown error"}, {5, "update error 5"}};
  for (const auto& [code, text] : want) EXPECT_EQ(FmtError(code).Text(), text) << code;
  EXPECT_TRUE(FmtError(-2112).Is(FmtError(-2112)));
  OpenFake();
  fake_->update_result = -2112;
  auto r = Sync();
  EXPECT_TRUE(r.error().Is(FmtError(-2112)));
  EXPECT_NE(writer_->Text().find("\"msg\":\"update failed\""), std::string::npos);
}

TEST_F(UpdateServiceTest, DiscardDb) {
  OpenFake();
  // Missing: no error, nothing made.
  EXPECT_FALSE(svc_->DiscardDb(dir_ + "/missing"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  // A file stays.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(svc_->DiscardDb(dir_ + "/file").Text(), "location must be a directory");
  EXPECT_TRUE(fs::exists(dir_ + "/file"));
  // A tree goes; a link inside it is removed, not followed.
  fs::create_directories(dir_ + "/tree/Plugins");
  fs::create_directories(dir_ + "/outside");
  std::ofstream(dir_ + "/outside/keep") << "x";
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/tree/Plugins/link");
  EXPECT_FALSE(svc_->DiscardDb(dir_ + "/tree"));
  EXPECT_FALSE(fs::exists(dir_ + "/tree"));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/keep"));
  // A sync starts by discarding its target; a file there ends it.
  fs::create_directories(dir_ + "/next/old");
  ASSERT_TRUE(Sync().ok());
  EXPECT_FALSE(fs::exists(dir_ + "/next/old"));
  fs::remove_all(dir_ + "/next");
  std::ofstream(dir_ + "/next") << "x";
  fake_->calls.clear();
  EXPECT_EQ(Sync().error().Text(), "location must be a directory");
  EXPECT_TRUE(fake_->calls.empty());
}

TEST(UpdateBridgeTest, NullTableOrHandle) {
  FakeUpdaterLib fake;
  QXUPD_HANDLE h = reinterpret_cast<QXUPD_HANDLE>(&fake);
  EXPECT_EQ(GoUpdaterNew(nullptr), nullptr);
  EXPECT_EQ(GoUpdaterInit(nullptr, h, "r", "f", "", 1, ""), -1001);
  EXPECT_EQ(GoUpdaterInit(&fake, nullptr, "r", "f", "", 1, ""), -1001);
  EXPECT_EQ(GoUpdaterSetProxy(&fake, nullptr, "p", ""), -1001);
  EXPECT_EQ(GoUpdaterSetProxy(&fake, h, "", "a"), 0);
  EXPECT_EQ(GoUpdaterUpdate(nullptr, h), -1001);
  EXPECT_EQ(GoUpdaterInstall(&fake, nullptr), -1001);
  EXPECT_EQ(GoUpdaterDelete(nullptr, nullptr), -1001);
  EXPECT_TRUE(fake.calls.empty());
  std::unique_ptr<UpdaterLib> none;
  GoUpdateSDKUnload(none);
  EXPECT_EQ(GoUpdateSDKLoad(nullptr), nullptr);
}

}  // namespace
}  // namespace tavro::update
