// The definitions-update plugin over the real updater library loaded by
// path, syncing from the build's signed sample source, and over a scripted
// updater where a fault or a slow download is needed.
#include "tavro/services/plugins/update_plugin_impl.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/fake_update_plugin.h"

namespace tavro::services {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::WriteFile;

constexpr int64_t kNow = 1'800'000'000;

std::string BuildShare() { return std::string(TAVRO_BIN_DIR) + "/../share"; }

// "<kind>:<arg1>:<arg2>:<arg3>@<unix seconds>" for one event.
std::string Format(const SyncEvent& ev) {
  static const char* const kinds[] = {"start", "compact", "updates", "end", "progress"};
  std::string kind = ev.Type >= 0 && ev.Type <= 4 ? kinds[ev.Type] : "kind" + std::to_string(ev.Type);
  return kind + ":" + ev.Arg1 + ":" + ev.Arg2 + ":" + ev.Arg3 + "@" + std::to_string(ev.At.Unix());
}

// Every event until the worker closes the channel; progress events are
// checked and counted, not listed.
std::vector<std::string> ReadAll(SyncEvents& events, int* progress = nullptr) {
  std::vector<std::string> got;
  int n = 0;
  for (;;) {
    std::optional<SyncEvent> ev = events.ReceiveFor(std::chrono::seconds(120));
    if (!ev.has_value()) {
      EXPECT_TRUE(events.Closed()) << "no event and no close within the limit";
      break;
    }
    if (ev->Type == UpdateEventProgress) {
      ++n;
      EXPECT_EQ(ev->Arg1, std::to_string(std::stoi(ev->Arg1)));
      EXPECT_EQ(ev->At.Unix(), kNow);
      continue;
    }
    got.push_back(Format(*ev));
  }
  if (progress != nullptr) *progress = n;
  return got;
}

// An updater whose download plays a script of progress calls, optionally
// waits at a gate, and then answers `result`. It records the proxy it gets.
class ScriptedService : public update::Service {
 public:
  struct Step {
    int32_t code;
    std::string text;
  };
  std::vector<Step> script;
  base::Result<bool> result = false;
  base::Context gate;  // the download ends once this is cancelled...
  bool wait_at_gate = false;  // ...when asked to wait for it
  std::atomic<int> syncs{0};
  std::atomic<int> answered{0};  // progress calls that came back
  std::atomic<bool> returned{false};
  std::string proxy, auth;

  base::Result<bool> Sync(const std::string&, const std::string&, update::ProgressCallback cbk) override {
    ++syncs;
    for (const Step& s : script) {
      cbk(s.code, s.text);
      ++answered;
    }
    if (wait_at_gate) gate.Wait();
    returned = true;
    return result;
  }
  base::Error SetProxy(const std::string& server, const std::string& a) override {
    proxy = server;
    auth = a;
    return update::Service::SetProxy(server, a);
  }
};

// Progress calls that the sync command turns into the percentages 1 to n.
std::vector<ScriptedService::Step> Percentages(int n) {
  std::vector<ScriptedService::Step> s{{60, "100"}};
  for (int i = 1; i <= n; ++i) {
    s.push_back({70, std::to_string(i)});
    s.push_back({50, "1"});
  }
  return s;
}

class UpdatePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Environment env;
    env.stdout_writer = out_;
    auto logs = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, env);
    ASSERT_TRUE(logs.ok()) << logs.error().Text();
    logs_ = std::move(*logs);
    auto logger = logs_.ServiceLogger("updplugin");
    ASSERT_TRUE(logger.ok());
    logger_ = *logger;
    config_.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
    config_.remote = "file://" + BuildShare() + "/defsrc";
    config_.trusted_key = update::DefaultTrustedKey();
  }

  // The plugin over the real library.
  void Open() {
    UpdatePluginOptions opts;
    opts.clock = &clock_;
    auto p = NewUpdatePlugin(config_, logs_, opts);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(*p);
  }

  // The plugin over a scripted updater, which the test keeps a pointer to.
  ScriptedService* OpenScripted() {
    auto svc = std::make_unique<ScriptedService>();
    ScriptedService* raw = svc.get();
    plugin_ = std::make_unique<UpdatePluginImpl>(std::move(svc), logger_, &clock_);
    return raw;
  }

  SyncEvents MustSync(const base::Context& ctx, SyncType type) {
    auto r = plugin_->Sync(ctx, loc_, type);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) std::abort();
    return std::move(*r);
  }

  int Count(const std::string& msg) {
    int n = 0;
    for (const std::string& l : out_->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }

  base::testing::TempDir tmp_{"updplugin"};
  std::string dir_ = tmp_.path();
  std::string loc_ = dir_ + "/defs";
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::Service logs_;
  log::Logger logger_;
  update::Config config_;
  base::FakeClock clock_{base::Time::FromUnix(kNow)};
  std::unique_ptr<UpdatePlugin> plugin_;
};

// The first sync after start takes definitions already in place; any other
// sync of the same location downloads into the other folder.
TEST_F(UpdatePluginTest, StartUpCaseThenDownload) {
  Open();
  WriteFile(loc_ + "/dba/Plugins/update.txt", "Version: 0.9.0\nUpdate time GMT: 1600000000\n");
  WriteFile(loc_ + "/.sync", "current = \"dba\"\nnext = \"dbb\"\n");
  base::Context ctx;
  SyncEvents initial = MustSync(ctx, SyncInitial);
  EXPECT_EQ(ReadAll(initial), (std::vector<std::string>{"start:::@1600000000",
                                                         "updates:0.9.0:" + loc_ + "/dba:@1600000000",
                                                         "end:true::@1600000000"}));
  EXPECT_FALSE(fs::exists(loc_ + "/dbb"));
  EXPECT_EQ(Count("checking for updates"), 0);

  for (SyncType type : {SyncScheduled, SyncOnDemand}) {
    SCOPED_TRACE(type);
    SyncEvents events = MustSync(ctx, type);
    int progress = 0;
    EXPECT_EQ(ReadAll(events, &progress),
              (std::vector<std::string>{"start:::@" + std::to_string(kNow),
                                        "updates:1.0.0:" + loc_ + "/dbb:dbb@1700000000",
                                        "end:true::@" + std::to_string(kNow)}));
    EXPECT_GT(progress, 0);
    EXPECT_TRUE(fs::exists(loc_ + "/dbb/Plugins/update.txt"));
  }
}

// A location without usable current definitions downloads even at start.
TEST_F(UpdatePluginTest, InitialSyncDownloadsWithoutUsableDefinitions) {
  Open();
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"empty location", [] {}},
      {"current folder without definitions",
       [&] {
         fs::create_directories(loc_ + "/dba");
         WriteFile(loc_ + "/.sync", "current = \"dba\"\nnext = \"dbb\"\n");
       }},
      {"current folder missing",
       [&] {
         WriteFile(loc_ + "/dbb/Plugins/update.txt", "Version: 0.9.0\nUpdate time GMT: 1600000000\n");
         WriteFile(loc_ + "/.sync", "current = \"dba\"\nnext = \"dbb\"\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(loc_);
    c.prepare();
    SyncEvents events = MustSync(base::Context(), SyncInitial);
    std::vector<std::string> got = ReadAll(events);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "updates:1.0.0:" + loc_ + "/dbb:dbb@1700000000");
  }
}

// Without a state file the definitions state of the folder in place is not
// read: the start-up case reports the folder with an empty version and the
// zero time.
TEST_F(UpdatePluginTest, StartUpCaseWithoutStateFile) {
  Open();
  WriteFile(loc_ + "/dba/Plugins/update.txt", "Version: 0.9.0\nUpdate time GMT: 1600000000\n");
  SyncEvents events = MustSync(base::Context(), SyncInitial);
  const std::string zero = std::to_string(base::Time().Unix());
  EXPECT_EQ(ReadAll(events), (std::vector<std::string>{"start:::@" + zero, "updates::" + loc_ + "/dba:@" + zero,
                                                        "end:true::@" + zero}));
}

// Download, switch, compact, then nothing new.
TEST_F(UpdatePluginTest, SwitchCompactAndNothingNew) {
  Open();
  std::vector<std::string> first;
  {
    SyncEvents events = MustSync(base::Context(), SyncOnDemand);
    first = ReadAll(events);
  }
  ASSERT_EQ(first.size(), 3u);
  fs::create_directories(loc_ + "/dba/Plugins");
  ASSERT_FALSE(plugin_->SwitchDb(loc_, "dbb"));
  EXPECT_NE(ReadFile(loc_ + "/.sync").find("current = \"dbb\""), std::string::npos);
  ASSERT_FALSE(plugin_->Compact(loc_));
  EXPECT_FALSE(fs::exists(loc_ + "/dba"));
  EXPECT_TRUE(fs::exists(loc_ + "/dbb"));

  SyncEvents again = MustSync(base::Context(), SyncScheduled);
  EXPECT_EQ(ReadAll(again), (std::vector<std::string>{"start:::@" + std::to_string(kNow),
                                                       "end:true::@" + std::to_string(kNow)}));
  EXPECT_EQ(Count("no updates downloaded"), 1);

  // An unknown folder name is the command's refusal.
  EXPECT_EQ(plugin_->SwitchDb(loc_, "dbc").Text(), "unknown def folder: dbc");
}

// A failing download ends with "false" and its error text; Sync itself
// succeeded.
TEST_F(UpdatePluginTest, FailedSyncEndsFalse) {
  config_.remote = "file://" + dir_ + "/no-such-source";
  Open();
  SyncEvents events = MustSync(base::Context(), SyncOnDemand);
  std::vector<std::string> got = ReadAll(events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "start:::@" + std::to_string(kNow));
  EXPECT_TRUE(got[1].starts_with("end:false:")) << got[1];
  EXPECT_GT(got[1].size(), std::string("end:false::@1800000000").size()) << got[1];

  ScriptedService* svc = OpenScripted();
  svc->result = base::Error::New("boom: no space");
  SyncEvents scripted = MustSync(base::Context(), SyncOnDemand);
  EXPECT_EQ(ReadAll(scripted), (std::vector<std::string>{"start:::@" + std::to_string(kNow),
                                                          "end:false:boom: no space:@" + std::to_string(kNow)}));
}

TEST_F(UpdatePluginTest, LocationsThatCannotBePrepared) {
  OpenScripted();
  WriteFile(dir_ + "/plain", "x");
  WriteFile(dir_ + "/badstate/.sync", "current = [\n");
  struct Case {
    std::string location;
    std::string want;  // "" : any error
  } cases[] = {
      {"", "invalid parameters"},
      {dir_ + "/plain", "location not a directory"},
      {dir_ + "/badstate", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = plugin_->Sync(base::Context(), c.location, SyncInitial);
    ASSERT_FALSE(r.ok());
    base::Error sw = plugin_->SwitchDb(c.location, "dbb");
    base::Error co = plugin_->Compact(c.location);
    ASSERT_TRUE(sw);
    ASSERT_TRUE(co);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_EQ(sw.Text(), c.want);
      EXPECT_EQ(co.Text(), c.want);
    }
  }
  // Only a failing compaction is logged, not a location that cannot be read.
  EXPECT_EQ(Count("failed compact"), 0);
}

// The reader cancels right after the installed event: it receives nothing
// more, and the worker, blocked or not, finishes the command and closes.
TEST_F(UpdatePluginTest, CancelAfterTheInstalledEvent) {
  ScriptedService* svc = OpenScripted();
  svc->script = Percentages(2);
  svc->result = true;
  WriteFile(loc_ + "/dbb/Plugins/update.txt", "Version: 7.0\nUpdate time GMT: 1750000000\n");
  base::Context ctx;
  SyncEvents events = MustSync(ctx, SyncOnDemand);
  std::vector<std::string> got;
  for (;;) {
    std::optional<SyncEvent> ev = events.ReceiveFor(std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(ev.has_value());
    got.push_back(Format(*ev));
    if (ev->Type == UpdateEventUpdates) break;
  }
  ctx.Cancel();
  EXPECT_FALSE(events.Receive(&ctx).has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"start:::@" + std::to_string(kNow),
                                           "progress:1::@" + std::to_string(kNow),
                                           "progress:2::@" + std::to_string(kNow),
                                           "updates:7.0:" + loc_ + "/dbb:dbb@1750000000"}));
  EXPECT_TRUE(base::testing::Eventually([&] { return events.Closed(); }));
  EXPECT_TRUE(svc->returned.load());
}

// A reader that stops reading and cancels: every pending and later send
// gives up, the command runs to its end and the channel closes.
TEST_F(UpdatePluginTest, ReaderThatGivesUpNeverBlocksTheWorker) {
  ScriptedService* svc = OpenScripted();
  svc->script = Percentages(50);
  svc->wait_at_gate = true;
  base::Context ctx;
  SyncEvents events = MustSync(ctx, SyncScheduled);
  ASSERT_EQ(events.ReceiveFor(std::chrono::seconds(60))->Type, UpdateEventStart);
  ctx.Cancel();
  svc->gate.Cancel();
  EXPECT_TRUE(base::testing::Eventually([&] { return events.Closed(); }));
  EXPECT_TRUE(svc->returned.load());
  // Whatever had been queued before the cancel is all there is.
  int left = 0;
  while (events.TryReceive()) ++left;
  EXPECT_LE(left, static_cast<int>(kSyncEventCapacity));
}

// A reader that neither reads nor cancels: the plugin's close ends the
// worker's wait, and later syncs are refused.
TEST_F(UpdatePluginTest, CloseEndsAWorkerNobodyReads) {
  ScriptedService* svc = OpenScripted();
  svc->script = Percentages(20);
  SyncEvents events = MustSync(base::Context(), SyncScheduled);
  // Start and two percentages fill the channel; the third waits at its send.
  EXPECT_TRUE(base::testing::Eventually([&] { return svc->answered.load() >= 6; }));
  EXPECT_EQ(svc->answered.load(), 6);
  plugin_->Close();
  EXPECT_TRUE(events.Closed());
  EXPECT_TRUE(svc->returned.load());
  auto r = plugin_->Sync(base::Context(), loc_, SyncScheduled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "update plugin closed");
  plugin_->Close();
}

// Many syncs at once, read, abandoned or cancelled at random points; each
// channel closes once and the plugin's close joins every worker.
TEST_F(UpdatePluginTest, ManyConcurrentSyncs) {
  ScriptedService* svc = OpenScripted();
  svc->script = Percentages(10);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      base::Context ctx;
      SyncEvents events = MustSync(ctx, i % 2 ? SyncScheduled : SyncOnDemand);
      for (int read = 0; read < i; ++read) (void)events.ReceiveFor(std::chrono::seconds(10));
      if (i % 3 == 0) {
        ctx.Cancel();
      } else {
        while (events.Receive().has_value()) {
        }
        EXPECT_TRUE(events.Closed());
      }
    });
  }
  for (std::thread& t : readers) t.join();
  plugin_->Close();
  EXPECT_EQ(svc->syncs.load(), 8);
}

TEST_F(UpdatePluginTest, SetProxyPairs) {
  ScriptedService* svc = OpenScripted();
  struct Case {
    bool present;
    std::string server, user, password;
    std::string want_server, want_auth;
  } cases[] = {
      {false, "", "", "", "", ""},
      {true, "proxy:3128", "", "secret", "proxy:3128", ""},
      {true, "proxy:3128", "user", "secret", "proxy:3128", "user:secret"},
      {true, "proxy:3128", "user", "", "proxy:3128", "user:"},
      {true, "", "user", "secret", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + "|" + c.user + "|" + c.password);
    svc->proxy = svc->auth = "unset";
    ::services::ProxyConfiguration p;
    p.set_server(c.server);
    p.set_user(c.user);
    p.set_password(c.password);
    EXPECT_FALSE(plugin_->SetProxy(c.present ? &p : nullptr));
    EXPECT_EQ(svc->proxy, c.want_server);
    EXPECT_EQ(svc->auth, c.want_auth);
  }
}

// A next folder that cannot be removed (a mount point, in a child with a
// mount namespace of its own): the compaction fails and is logged.
TEST_F(UpdatePluginTest, FailedCompactIsLogged) {
  fs::create_directories(loc_ + "/dbb");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (loc_ + "/dbb").c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    OpenScripted();
    base::Error err = plugin_->Compact(loc_);
    if (!err) ::_exit(2);
    if (err.Text().find("remove " + loc_ + "/dbb") != 0) ::_exit(3);
    if (Count("failed compact") != 1) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here to make a folder busy";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UpdatePluginTest, ConstructionFailures) {
  update::Config missing = config_;
  missing.sdk.lib = dir_ + "/none.dylib";
  auto p = NewUpdatePlugin(missing, logs_);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "failed to load update library");
  p = NewUpdatePlugin(config_, log::Service());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "updsvc not configured");
  // The updater logs with the "updsvc" logger.
  Open();
  EXPECT_NE(out_->Text().find("\"svc\":\"updsvc\""), std::string::npos) << out_->Text();
}

// The double hands out its scripted events the way the plugin does: in
// order, then the end of the stream.
TEST_F(UpdatePluginTest, DoubleDeliversItsScript) {
  FakeUpdatePlugin fake;
  fake.events = {{UpdateEventStart, base::Time::FromUnix(1), "", "", ""},
                 {UpdateEventUpdates, base::Time::FromUnix(2), "3.0", "/defs/dbb", "dbb"},
                 {UpdateEventEnd, base::Time::FromUnix(3), "true", "", ""}};
  auto events = fake.Sync(base::Context(), "/defs", SyncScheduled);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(ReadAll(*events), (std::vector<std::string>{"start:::@1", "updates:3.0:/defs/dbb:dbb@2", "end:true::@3"}));
  fake.sync_error = base::Error::New("location not a directory");
  EXPECT_FALSE(fake.Sync(base::Context(), "/defs", SyncInitial).ok());
  ::services::ProxyConfiguration proxy;
  proxy.set_server("p:1");
  EXPECT_FALSE(fake.SetProxy(&proxy));
  EXPECT_EQ(fake.Proxy(), "p:1||");
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"Sync /defs 1", "Sync /defs 0", "SetProxy"}));
}

}  // namespace
}  // namespace tavro::services
