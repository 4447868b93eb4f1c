// The sync command over a real updater library loaded by path, installing
// from definitions sources packed by qxdefs_pack (file:// folders and a
// loopback web server), and over a scripted service for the arithmetic.
#include "core/update/sync_command.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "engine/qxupdatesdk/test_web_server.h"
#include "core/log/writer.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

using base::testing::ReadFile;
using base::testing::WriteFile;

std::string BuildShare() { return std::string(TAVRO_BIN_DIR) + "/../share"; }

// The command's output is discarded, so callers print the command line itself when the status is
// not 0.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Records the visitor's calls in order.
class Recorder : public SyncVisitor {
 public:
  // The comma expression records the call first and then yields false.
  bool OnCompact() override { return Add("compact"), false; }
  // A clean finish is recorded as a bare "end:", a failure as "end:" plus its text, so one string
  // comparison tells them apart.
  void OnEnd(const base::Error& err) override { Add("end:" + (err ? err.Text() : std::string())); }
  void OnProgress(int percent) override { Add("progress:" + std::to_string(percent)); }
  void OnStart() override { Add("start"); }
  base::Error OnUpdates(const DefState& state, const std::string& path, const std::string& folder) override {
    Add("updates:" + state.Version + ":" + path + ":" + folder);
    state_ = state;
    return updates_error;
  }
  // Returns a copy taken under the lock, so a test can inspect it while another thread might still
  // be adding.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // What OnUpdates answers. Empty by default; a test sets it to play a consumer that refuses the
  // new definitions.
  base::Error updates_error;
  DefState state_;

 private:
  // Locked because progress can arrive on the library's threads while start, updates and end come
  // from the thread running Exec.
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

using qxupdatesdk::testing::WebServer;

class SyncCommandTest : public ::testing::Test {
 protected:
  // Prepares the configuration but creates no service, so a test can change the remote, key or
  // proxy before it calls Open.
  void SetUp() override {
    loc_ = dir_ + "/defs";
    writer_ = std::make_shared<log::MemoryWriter>();
    logger_ = log::Logger(writer_, {});
    // The build's sample source and the key its packer signed it with.
    config_.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
    config_.remote = "file://" + BuildShare() + "/defsrc";
    config_.trusted_key = DefaultTrustedKey();
  }
  void TearDown() override {
    svc_.reset();
  }

  // Builds the service from config_ as it stands now. Later changes to config_ need another Open,
  // which replaces the previous service; commands made from that one must not be used afterwards.
  void Open() {
    auto r = Service::New(config_, logger_);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    svc_ = std::move(r.value());
  }

  // Each call reads .sync afresh, so a new command sees what an earlier one wrote. EXPECT is used
  // because ASSERT needs a function returning void; callers get null on failure.
  std::unique_ptr<SyncCommand> Command() {
    auto c = SyncCommand::New(svc_.get(), loc_, logger_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c.value()) : nullptr;
  }

  // Packs files into a source folder; signed by `key` when given.
  std::string Pack(const std::string& name, const std::map<std::string, std::string>& files,
                   const std::string& version, const std::string& key) {
    const std::string in = dir_ + "/" + name + ".in", out = dir_ + "/" + name;
    for (const auto& [rel, data] : files) WriteFile(in + "/" + rel, data);
    // The fixed time makes the timestamp predictable: 1700000000 is 2023-11-14T22:13:20Z, the
    // value the first test expects in .sync.
    std::string cmd = std::string(TAVRO_BIN_DIR) + "/qxdefs_pack --in " + in + " --out " + out +
                      " --version " + version + " --time 1700000000";
    // An empty key leaves the source unsigned, which the signature cases rely on.
    if (!key.empty()) cmd += " --sign " + key;
    EXPECT_EQ(Shell(cmd), 0) << cmd;
    return out;
  }

  // A key pair of the test's own; the private half stays in the scratch folder.
  std::pair<std::string, std::string> KeyPair(const std::string& name) {
    // Returns file paths, not key text. The private one goes to Pack and the public one to
    // config_.trusted_key, which SetUp instead fills with the key's text.
    std::string priv = dir_ + "/" + name + ".key", pub = dir_ + "/" + name + ".pub";
    EXPECT_EQ(Shell(std::string(TAVRO_BIN_DIR) + "/qxdefs_pack --genkey " + priv + " " + pub), 0);
    return {priv, pub};
  }

  // Counts over the whole test, not since the last Exec. The closing quote in the pattern makes
  // the match exact, so "sync" does not also count longer messages that start with it.
  int Count(const std::string& msg) {
    int n = 0;
    for (const std::string& l : writer_->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }

  // Must stay ahead of dir_, whose initializer reads tmp_.path(); members are initialized in
  // declaration order.
  base::testing::TempDir tmp_{"synccmd"};
  std::string dir_ = tmp_.path();
  std::string loc_;
  std::shared_ptr<log::MemoryWriter> writer_;
  log::Logger logger_;
  Config config_;
  std::unique_ptr<Service> svc_;
};

TEST_F(SyncCommandTest, FirstSyncSwitchAndCompact) {
  Open();
  auto cmd = Command();
  ASSERT_TRUE(cmd);
  Recorder rec;
  cmd->Exec(&rec);
  const std::string dbb = loc_ + "/dbb";
  std::vector<std::string> calls = rec.Calls();
  // The shortest full run is start, one progress, updates and end. The indexing from the back
  // below depends on this check.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "start");
  EXPECT_EQ(calls[calls.size() - 3], "progress:100");
  EXPECT_EQ(calls[calls.size() - 2], "updates:1.0.0:" + dbb + ":dbb");
  EXPECT_EQ(calls.back(), "end:");
  // Everything between start and the last two calls must be progress. With exactly four calls this
  // looks at index 1 alone.
  for (size_t i = 1; i + 2 < calls.size(); ++i) EXPECT_EQ(calls[i].rfind("progress:", 0), 0u) << calls[i];
  EXPECT_EQ(rec.state_.Timestamp.Unix(), 1700000000);
  EXPECT_TRUE(fs::exists(dbb + "/Plugins/update.txt"));
  EXPECT_FALSE(fs::exists(loc_ + "/.sync"));  // Exec never writes the state
  EXPECT_EQ(Count("checking for updates"), 1);
  EXPECT_EQ(Count("updates downloaded"), 1);

  // The consumer's switch and compaction, each on a new command.
  fs::create_directories(loc_ + "/dba/Plugins");
  // SwitchDb returns an Error that tests true on failure, so ASSERT_FALSE means the switch worked.
  ASSERT_FALSE(Command()->SwitchDb("dbb"));
  EXPECT_EQ(ReadFile(loc_ + "/.sync"),
            "defver = \"1.0.0\"\ntimestamp = 2023-11-14T22:13:20Z\ncurrent = \"dbb\"\nnext = \"dba\"\n");
  // Made after the switch, so it reads next = "dba" from disk and Compact removes the old folder
  // rather than the new one.
  auto compact = Command();
  EXPECT_EQ(compact->state().current, "dbb");
  ASSERT_FALSE(compact->Compact());
  EXPECT_FALSE(fs::exists(loc_ + "/dba"));
  EXPECT_FALSE(Command()->Compact());  // nothing left to remove

  auto cur = GetCurrentDb(loc_);
  ASSERT_TRUE(cur.ok()) << cur.error().Text();
  EXPECT_EQ(cur->path, dbb);
  EXPECT_EQ(cur->state.Version, "1.0.0");

  // The same version again: nothing new is asked to be installed.
  Recorder again;
  // The current folder dbb already holds 1.0.0 and is passed to the service as the extra path, so
  // the service reports false and neither progress nor updates is recorded.
  Command()->Exec(&again);
  EXPECT_EQ(again.Calls(), (std::vector<std::string>{"start", "end:"}));
  EXPECT_EQ(Count("no updates downloaded"), 1);
}

TEST_F(SyncCommandTest, DefaultKeyIsTheBuildsSigningKey) {
  // Compiled in as text: no path into the build tree is left to trust.
  EXPECT_EQ(DefaultTrustedKey(), ReadFile(BuildShare() + "/defsrc-keys/defsrc.pub"));
  EXPECT_TRUE(DefaultTrustedKey().starts_with("-----BEGIN PUBLIC KEY-----\n")) << DefaultTrustedKey();
  // The sample source is signed: another trusted key refuses it.
  auto [priv, pub] = KeyPair("other");
  // Valid key, wrong pair: the source is intact, so the refusal below can come only from the
  // signature check.
  config_.trusted_key = pub;
  Open();
  Recorder rec;
  Command()->Exec(&rec);
  EXPECT_EQ(rec.Calls().back(), "end:invalid object");
}

// The built-in key verifies the signed sample source while the build tree's
// key folder is hidden under an empty file system (in a child with a mount
// namespace of its own), so nothing reads the key from there.
TEST_F(SyncCommandTest, BuiltInKeyNeedsNoKeyFile) {
  // Resolves the ".." in the share path, so the mount and the access check name the real folder.
  const std::string keys = fs::canonical(BuildShare() + "/defsrc-keys").string();
  // The child reports through exit codes and leaves with _exit, so neither gtest's reporting nor
  // the fixture's destructors run a second time in it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making the mounts private first keeps the tmpfs from propagating to the parent's namespace.
    // Code 77 means the system did not permit this, which the parent turns into a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", keys.c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    // Proves the folder is really hidden; without this a mount that had no effect would let the
    // test pass for the wrong reason.
    if (::access((keys + "/defsrc.pub").c_str(), F_OK) == 0) ::_exit(2);
    auto svc = Service::New(config_, logger_);
    if (!svc.ok()) ::_exit(3);
    auto cmd = SyncCommand::New(svc->get(), loc_, logger_);
    if (!cmd.ok()) ::_exit(4);
    Recorder rec;
    (*cmd)->Exec(&rec);
    std::vector<std::string> calls = rec.Calls();
    ::_exit(calls.size() >= 2 && calls.back() == "end:" && calls[calls.size() - 2].starts_with("updates:1.0.0:")
                ? 0
                : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to compare, so it fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here to hide the key folder in";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child hid just the key folder, so what it installed under loc_ is visible to the parent.
  EXPECT_TRUE(fs::exists(loc_ + "/dbb/Plugins/update.txt"));
}

TEST_F(SyncCommandTest, GetCurrentDbStates) {
  // Nothing there yet: empty state, empty path, no error; the location is made.
  auto cur = GetCurrentDb(loc_);
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ(cur->state, DefState{});
  EXPECT_EQ(cur->path, "");
  EXPECT_TRUE(fs::is_directory(loc_));
  // Without a state file dba is the current folder.
  fs::create_directories(loc_ + "/dba");
  // dba is merely an empty folder here. With no .sync its update.txt is not read, so the path is
  // returned without an error.
  EXPECT_EQ(GetCurrentDb(loc_)->path, loc_ + "/dba");
  // A current folder without update.txt: the read error.
  WriteFile(loc_ + "/.sync", "current = \"dbb\"\nnext = \"dba\"\n");
  fs::create_directories(loc_ + "/dbb");
  // Now .sync exists, so the load does read the current folder, and the missing update.txt comes
  // back as the error.
  cur = GetCurrentDb(loc_);
  ASSERT_FALSE(cur.ok());
  EXPECT_EQ(cur.error().Text(), "stat " + loc_ + "/dbb/Plugins/update.txt: no such file or directory");
  // ... which does not stop a command from being made.
  Open();
  EXPECT_TRUE(SyncCommand::New(svc_.get(), loc_, logger_).ok());
  // A state that cannot be decoded stops both.
  WriteFile(loc_ + "/.sync", "current = [\n");
  EXPECT_FALSE(GetCurrentDb(loc_).ok());
  EXPECT_FALSE(SyncCommand::New(svc_.get(), loc_, logger_).ok());
}

TEST_F(SyncCommandTest, NewCommandArguments) {
  Open();
  EXPECT_EQ(SyncCommand::New(nullptr, loc_, logger_).error().Text(), "invalid parameters");
  EXPECT_EQ(SyncCommand::New(svc_.get(), "", logger_).error().Text(), "invalid parameters");
  // A plain file where the folder should be: stat succeeds, so no mkdir is tried and the type
  // check refuses it.
  WriteFile(dir_ + "/file", "x");
  EXPECT_EQ(SyncCommand::New(svc_.get(), dir_ + "/file", logger_).error().Text(), "location not a directory");
}

TEST_F(SyncCommandTest, InvalidSyncStateDeletesAndLoadsNothing) {
  Open();
  // A readable definitions folder beside the location, so a load that followed "../victim" would
  // succeed and the refusal must come from the name check.
  WriteFile(dir_ + "/victim/Plugins/update.txt", "Version: 1\nUpdate time GMT: 1\n");
  // Compact removes the location joined with next, which for this value would be the folder
  // outside.
  WriteFile(loc_ + "/.sync", "current = \"dba\"\nnext = \"../victim\"\n");
  auto cmd = SyncCommand::New(svc_.get(), loc_, logger_);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().Text(), "invalid path in sync state. current 'dba', next '../victim'");
  EXPECT_FALSE(GetCurrentDb(loc_).ok());
  EXPECT_TRUE(fs::exists(dir_ + "/victim/Plugins/update.txt"));
}

TEST_F(SyncCommandTest, SwitchDbRefusals) {
  Open();
  WriteFile(loc_ + "/.sync", "current = \"dba\"\nnext = \"dbb\"\n");
  // Only dba is readable, so "dbb" is a known name that still fails when its state is loaded.
  WriteFile(loc_ + "/dba/Plugins/update.txt", "Version: 1\nUpdate time GMT: 1\n");
  const std::string before = ReadFile(loc_ + "/.sync");
  auto cmd = Command();
  EXPECT_EQ(cmd->SwitchDb("dbc").Text(), "unknown def folder: dbc");
  EXPECT_EQ(cmd->SwitchDb("../dba").Text(), "unknown def folder: ../dba");
  EXPECT_EQ(cmd->SwitchDb("dbb").Text(), "stat " + loc_ + "/dbb/Plugins/update.txt: no such file or directory");
  // A refused switch must leave both the file and the command's own state as they were.
  EXPECT_EQ(ReadFile(loc_ + "/.sync"), before);
  EXPECT_EQ(cmd->state().current, "dba");
  // Switching back to dba writes current dba, next dbb.
  ASSERT_FALSE(cmd->SwitchDb("dba"));
  // Version and time come from update.txt, not from the old .sync, which had neither: time 1 is
  // one second after the epoch.
  EXPECT_EQ(ReadFile(loc_ + "/.sync"),
            "defver = \"1\"\ntimestamp = 1970-01-01T00:00:01Z\ncurrent = \"dba\"\nnext = \"dbb\"\n");
}

TEST_F(SyncCommandTest, TamperedFileIsRefused) {
  auto [priv, pub] = KeyPair("own");
  std::string src = Pack("src", {{"Plugins/a.qsd", "sig one"}, {"Plugins/b.qsd", "sig two"}}, "2.0.0", priv);
  // The signed manifest is untouched, so the signature passes and the changed content has to be
  // caught by the file's own verification; the size gives nothing away.
  WriteFile(src + "/Plugins/b.qsd", "sig TWO");  // same size, other bytes
  config_.remote = "file://" + src;
  config_.trusted_key = pub;
  Open();
  Recorder rec;
  Command()->Exec(&rec);
  ASSERT_FALSE(rec.Calls().empty());
  EXPECT_EQ(rec.Calls().back(), "end:invalid response");
  // A refused download must not leave an update.txt that would make dbb look like complete
  // definitions.
  EXPECT_FALSE(fs::exists(loc_ + "/dbb/Plugins/update.txt"));
  // The verification failures were retried twice, then given up.
  EXPECT_EQ(Count("retrying"), 2);
  EXPECT_EQ(Count("maximum retry exceeded, aborting"), 1);
}

// Tells a bad signature from a missing one and from having no trusted key. With a key configured,
// an unsigned source ends like a wrongly signed one; with none configured, it is installed.
TEST_F(SyncCommandTest, SignatureChecks) {
  auto [priv, pub] = KeyPair("own");
  auto [other_priv, other_pub] = KeyPair("other");
  struct Case {
    std::string name, sign_with, trust;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"good", priv, pub, "end:"},
      {"wrong_key", other_priv, pub, "end:invalid object"},
      {"unsigned", "", pub, "end:invalid object"},
      {"no_key_configured", "", "", "end:"},
  };
  for (const Case& c : cases) {
    std::string src = Pack(c.name, {{"Plugins/a.qsd", "data of " + c.name}}, "3.0.0", c.sign_with);
    config_.remote = "file://" + src;
    config_.trusted_key = c.trust;
    Open();
    // Clears what the previous case installed, which would otherwise satisfy the exists check
    // below. Command() creates the location again when it loads the state.
    fs::remove_all(loc_);
    Recorder rec;
    Command()->Exec(&rec);
    EXPECT_EQ(rec.Calls().back(), c.end) << c.name;
    // Definitions may be present exactly when the run ended without an error.
    EXPECT_EQ(fs::exists(loc_ + "/dbb/Plugins/update.txt"), c.end == "end:") << c.name;
  }
  // A signature file that does not belong to the manifest.
  std::string src = Pack("swapped", {{"Plugins/a.qsd", "x"}}, "3.0.1", priv);
  std::string other = Pack("donor", {{"Plugins/a.qsd", "y"}}, "3.0.2", priv);
  // Both sources are signed with the trusted key, so this signature is genuine but covers the
  // other manifest. Checking the signer alone would not catch it.
  fs::copy_file(other + "/manifest.sig", src + "/manifest.sig", fs::copy_options::overwrite_existing);
  config_.remote = "file://" + src;
  config_.trusted_key = pub;
  Open();
  fs::remove_all(loc_);
  Recorder rec;
  Command()->Exec(&rec);
  EXPECT_EQ(rec.Calls().back(), "end:invalid object");
}

TEST_F(SyncCommandTest, FromAWebServerAndItsErrors) {
  auto [priv, pub] = KeyPair("own");
  std::string src = Pack("web", {{"Plugins/a.qsd", "web data"}}, "4.0.0", priv);
  config_.trusted_key = pub;
  {
    // The server lives until the end of this block, so the error cases below each start their own.
    WebServer server(src);
    config_.remote = server.Url();
    Open();
    Recorder rec;
    Command()->Exec(&rec);
    EXPECT_EQ(rec.Calls().back(), "end:");
    EXPECT_EQ(ReadFile(loc_ + "/dbb/Plugins/a.qsd"), "web data");
  }
  struct Case {
    int status;
    std::string end;
  };
  // 404 and 403 keep their number in the message, while 500 is reported without one.
  for (const Case& c : std::vector<Case>{{404, "end:http error 404"}, {403, "end:http error 403"},
                                         {500, "end:http error"}}) {
    WebServer server(src, c.status);
    config_.remote = server.Url();
    Open();
    fs::remove_all(loc_);
    Recorder rec;
    Command()->Exec(&rec);
    // Comparing with the run's own last call pins the length at two: start and end, with no
    // progress or updates between.
    EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"start", rec.Calls().back()}));
    EXPECT_EQ(rec.Calls().back(), c.end) << c.status;
    // At least one, not exactly one, because the log keeps the lines of earlier cases.
    EXPECT_GE(Count("sync"), 1);
  }
}

TEST_F(SyncCommandTest, UnreachableServerRetriesTwice) {
  auto [priv, pub] = KeyPair("own");
  int port;
  {
    // Started just to obtain a port. Once the block ends nothing listens there, so connecting is
    // expected to fail at once.
    WebServer gone("");
    port = gone.port();
  }
  config_.remote = "http://127.0.0.1:" + std::to_string(port) + "/defs";
  config_.trusted_key = pub;
  Open();
  Recorder rec;
  Command()->Exec(&rec);
  EXPECT_EQ(rec.Calls().back(), "end:cannot connect");
  // Two retries are granted and the third failure aborts, the same budget that verification
  // failures use.
  EXPECT_EQ(Count("retrying"), 2);
  EXPECT_EQ(Count("maximum retry exceeded, aborting"), 1);
}

TEST_F(SyncCommandTest, ThroughAProxyWithoutLoggingItsCredentials) {
  auto [priv, pub] = KeyPair("own");
  std::string src = Pack("proxied", {{"Plugins/a.qsd", "proxied data"}}, "5.0.0", priv);
  WebServer proxy(src);
  // A direct connection to this port would fail, so a clean end shows that the proxy was used.
  config_.remote = "http://127.0.0.1:1/defs";  // reached only through the proxy
  config_.trusted_key = pub;
  config_.proxy = {"127.0.0.1:" + std::to_string(proxy.port()), "user:secret"};
  Open();
  Recorder rec;
  Command()->Exec(&rec);
  EXPECT_EQ(rec.Calls().back(), "end:");
  EXPECT_EQ(proxy.ProxyAuth(), "Basic dXNlcjpzZWNyZXQ=");
  // Searches the whole log, not just the proxy line. The check after it shows that the proxy was
  // logged at all, so the absence means something.
  EXPECT_EQ(writer_->Text().find("secret"), std::string::npos);
  EXPECT_NE(writer_->Text().find("\"msg\":\"updater proxy\""), std::string::npos);
}

// A service whose Sync plays a script of progress calls.
class ScriptedService : public Service {
 public:
  // One callback to play: the numeric code the library would pass and its text.
  struct Step {
    int32_t code;
    std::string text;
  };
  std::vector<Step> script;
  std::vector<int32_t> answers;
  base::Result<bool> result = false;
  std::string target, extra;

  // Calls back on the caller's own thread and in script order, so the order of visitor calls is
  // exact. Each answer is kept for the test, and result is returned whatever the answers were.
  base::Result<bool> Sync(const std::string& location, const std::string& ex, ProgressCallback cbk) override {
    target = location;
    extra = ex;
    for (const Step& s : script) answers.push_back(cbk(s.code, s.text));
    return result;
  }
};

TEST_F(SyncCommandTest, ProgressArithmetic) {
  ScriptedService svc;
  // Codes 60 and 70 store total and current, and 50 asks for a report. 2 of 3 is 66.67, cut to 66.
  // 53 of 100 gives 52 because 0.53 in single precision lies just below 0.53 and the product is
  // truncated.
  svc.script = {{50, "1"},                              // no total yet: nothing
                {60, "3"}, {70, "2"}, {50, "1"},         // 66
                {50, "1"},                              // same again: nothing
                {60, "100"}, {70, "53"}, {50, "x"},      // not a number: nothing
                {50, "7"},                              // 52, single precision
                {70, "0"}, {50, "1"},                    // 0 is reported once it differs
                {60, "0"}, {70, "5"}, {50, "1"},         // total 0: nothing
                {60, "1"}, {70, "2147483647"}, {50, "1"}};  // beyond an int: nothing
  auto c = SyncCommand::New(&svc, loc_, logger_);
  ASSERT_TRUE(c.ok());
  Recorder rec;
  (*c)->Exec(&rec);
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"start", "progress:66", "progress:52", "progress:0", "end:"}));
  // A fresh location has the default state, so the download goes to dbb with dba as the extra
  // folder.
  EXPECT_EQ(svc.target, loc_ + "/dbb");
  EXPECT_EQ(svc.extra, loc_ + "/dba");
  EXPECT_EQ(Count("no updates downloaded"), 1);
}

TEST_F(SyncCommandTest, RetriesAnsweredOneOneThenAbort) {
  ScriptedService svc;
  // 80 and 81 are the two retry codes, mixed to show that they share one budget; 33 is a code the
  // switch does not know.
  svc.script = {{40, "Plugins/a"}, {81, ""}, {80, ""}, {81, ""}, {80, ""}, {90, "1"}, {33, ""}};
  auto c = SyncCommand::New(&svc, loc_, logger_);
  ASSERT_TRUE(c.ok());
  Recorder rec;
  (*c)->Exec(&rec);
  // One answer per step: 0 for the download, 1 and 1 for the first two retries, -1 for the next
  // two, then 0 for the install and the unknown code.
  EXPECT_EQ(svc.answers, (std::vector<int32_t>{0, 1, 1, -1, -1, 0, 0}));
  EXPECT_EQ(Count("retrying"), 2);
  // Each call past the limit logs again, so two refusals give two lines.
  EXPECT_EQ(Count("maximum retry exceeded, aborting"), 2);
  EXPECT_EQ(Count("downloading"), 1);
  EXPECT_EQ(Count("install"), 1);
}

TEST_F(SyncCommandTest, InstalledButUnreadableOrRefused) {
  ScriptedService svc;
  // Claims an install without writing any files, so loading dbb's state fails and OnUpdates is
  // skipped.
  svc.result = true;
  auto c = SyncCommand::New(&svc, loc_, logger_);
  ASSERT_TRUE(c.ok());
  Recorder rec;
  (*c)->Exec(&rec);
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"start", "end:"}));
  EXPECT_EQ(Count("loading def state"), 1);

  WriteFile(loc_ + "/dbb/Plugins/update.txt", "Version: 6\nUpdate time GMT: 6\n");
  Recorder refusing;
  // The refusal reaches the log but not OnEnd, which still reports a clean end below.
  refusing.updates_error = base::Error::New("busy");
  (*c)->Exec(&refusing);
  EXPECT_EQ(refusing.Calls(), (std::vector<std::string>{"start", "updates:6:" + loc_ + "/dbb:dbb", "end:"}));
  EXPECT_EQ(Count("switching db"), 1);

  // A failed Sync ends with its own error, even though dbb still holds the readable state written
  // above.
  svc.result = base::Error::New("boom");
  Recorder failing;
  (*c)->Exec(&failing);
  EXPECT_EQ(failing.Calls(), (std::vector<std::string>{"start", "end:boom"}));
}

}  // namespace
}  // namespace tavro::update
