/*
 * Runs the plugin against real processes, either the tupdate program or shell scripts written for
 * a case, and checks the arguments passed, the records decoded, the errors returned and the lines
 * logged. The fixture names a file in TUPDATE_ARGV_LOG where the tool leaves its arguments, and
 * TakeArgv reads and deletes that file. The log goes to a memory writer that Logged searches. The
 * environment variable and the working folder belong to the whole process, so these tests must not
 * run side by side in one process.
 */
#include "tavro/services/plugins/tool_app_update_plugin.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"

namespace tavro::services {
namespace {

using base::testing::ReadFile;
using base::testing::TempDir;
using ::services::PackageUpdateRequest_Action;

const std::string kTool = std::string(TAVRO_BIN_DIR) + "/tupdate";

// Builds one package record on a single line, since dump() without an indent adds no line breaks.
// The text therefore serves both as a line of tool output and as an element of the repository's
// JSON array. Source and Location follow from the id, so Record("helper", ...) has the location
// "/Applications/helper".
std::string Record(const std::string& id, std::vector<uint64_t> v) {
  nlohmann::ordered_json r = {{"Id", id},
                              {"Type", "app"},
                              {"Source", "file:///pkgs/" + id},
                              {"Location", "/Applications/" + id},
                              {"Timestamp", "2026-12-01T10:00:00Z"},
                              {"Version", {{"Version", v}, {"Commit", "abc1234"}, {"Package", id}}}};
  return r.dump();
}

::services::ProxyConfiguration Proxy(const std::string& server, const std::string& user,
                                     const std::string& password) {
  ::services::ProxyConfiguration p;
  p.set_server(server);
  p.set_user(user);
  p.set_password(password);
  return p;
}

// Googletest builds a new fixture for each test, so every test starts with its own folder, an
// empty log and no recorded runs.
class AppUpdatePluginTest : public ::testing::Test {
 protected:
  AppUpdatePluginTest() {
    log::Environment env;
    env.stdout_writer = log_;
    // The level 0 lets debug lines through, and the tests for "executing" and "handle package
    // update" depend on them. The single entry "default" also serves the plugin's logger
    // "updplugin".
    logs_ = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, env).value();
    argv_log_ = dir_.Path("argv.log");
    // This must be set before a plugin starts the tool, because the tool learns from its
    // environment where to record its arguments.
    setenv("TUPDATE_ARGV_LOG", argv_log_.c_str(), 1);
    repo_ = dir_.Mkdir("repo");
  }
  ~AppUpdatePluginTest() override { unsetenv("TUPDATE_ARGV_LOG"); }

  // A configuration that runs the stand-in tool over the test's repository.
  AppUpdateConfig RepoConfig() const {
    AppUpdateConfig c;
    c.update_cmd = kTool;
    c.repo_type = "direct";
    c.repo_url = "file://" + repo_;
    return c;
  }
  std::unique_ptr<AppUpdatePlugin> Plugin(const AppUpdateConfig& c, update::ProxyConfig proxy = {}) {
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A
    // failed construction is recorded as a test failure and gives nullptr.
    auto p = NewAppUpdatePlugin(c, proxy, logs_);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? std::move(*p) : nullptr;
  }
  // A tool that prints `output` and exits with `status`.
  std::string Script(const std::string& name, const std::string& output, int status = 0) {
    // The output goes to a file of its own and is copied out with cat, so quotes, "\r" and a
    // missing final line break reach the plugin unchanged. The path stands in single quotes in the
    // script and so must not contain one.
    std::string out_file = dir_.Write(name + ".out", output);
    std::string path = dir_.Write(name, "#!/bin/sh\ncat '" + out_file + "'\nexit " + std::to_string(status) + "\n");
    // Without the execute bit the script could not be started; ToolThatCannotStart leaves this
    // step out on purpose.
    chmod(path.c_str(), 0755);
    return path;
  }
  // The argument lists the tool was run with, oldest first; cleared.
  std::vector<std::vector<std::string>> TakeArgv() {
    std::vector<std::vector<std::string>> runs;
    // When the tool never ran there is no file, and that has to read as empty text: an empty
    // result is how tests show that nothing was started.
    std::string text = ReadFile(argv_log_);
    size_t start = 0;
    while (start < text.size()) {
      // Each run is a JSON array closed by a line break. The loop needs that break, since the next
      // search starts one past it.
      size_t nl = text.find('\n', start);
      runs.push_back(nlohmann::json::parse(text.substr(start, nl - start)).get<std::vector<std::string>>());
      start = nl + 1;
    }
    // Deleting the file makes the next call return only the runs made after this one.
    unlink(argv_log_.c_str());
    return runs;
  }
  // The log lines with `msg`.
  std::vector<nlohmann::json> Logged(const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : log_->Lines()) {
      auto j = nlohmann::json::parse(line);
      // Every line must parse as a JSON object; one without "msg" counts as having an empty
      // message and is passed over.
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  // Declared first, so the folder is destroyed after the other members.
  TempDir dir_;
  std::string repo_, argv_log_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  log::Service logs_;
};

// Fixes the exact order of the options and shows that an option with an empty value disappears
// together with its name. Each case builds a plugin, sets the proxy, runs one operation and
// compares the single recorded argument list.
TEST_F(AppUpdatePluginTest, ArgumentVectors) {
  AppUpdateConfig bare;
  bare.update_cmd = kTool;
  AppUpdateConfig all = RepoConfig();
  all.packages = "agent,helper";
  all.code = "422";
  all.vendor = "Mac";
  all.product_name = "TAVRO Personal";
  AppUpdateConfig example = bare;
  example.repo_type = "direct";
  example.code = "422";
  const std::vector<std::string> all_options = {"--rt", "direct", "--ru", "file://" + repo_, "--proxy_server",
                                                "proxy:3128", "--proxy_auth", "me:secret", "--pkg",
                                                "agent,helper", "--pc", "422", "--pv", "Mac", "--pn",
                                                "TAVRO Personal"};
  // Takes the verb by value and appends the options to that copy, so {"pkg", "sync"} becomes pkg,
  // sync, --rt, direct and so on while the shared option list stays unchanged.
  auto with = [](std::vector<std::string> verb, const std::vector<std::string>& options) {
    verb.insert(verb.end(), options.begin(), options.end());
    return verb;
  };
  using Op = std::function<void(AppUpdatePlugin&)>;
  // The operations drop their results because only the arguments count here; the repository has no
  // packages file, so the outcome itself is of no interest.
  Op list = [](AppUpdatePlugin& p) { (void)p.GetPackageUpdates(); };
  // Looking up one package sends no id to the tool: the plugin asks for the whole list and picks
  // the package from the answer.
  Op show = [](AppUpdatePlugin& p) { (void)p.GetPackageUpdate("agent"); };
  Op sync = [](AppUpdatePlugin& p) { (void)p.Sync(); };
  Op update = [](AppUpdatePlugin& p) { (void)p.Update(); };
  Op skip = [](AppUpdatePlugin& p) {
    (void)p.HandlePackageUpdate("agent", ::services::PackageUpdateRequest_Action_Skip);
  };
  Op deploy = [](AppUpdatePlugin& p) {
    (void)p.HandlePackageUpdate("agent", ::services::PackageUpdateRequest_Action_Deploy);
  };
  const auto proxy_user = Proxy("proxy:3128", "me", "secret");
  // With no user the password has nothing to belong to, so --proxy_auth must be left out although
  // a password is given.
  const auto proxy_only = Proxy("proxy:3128", "", "ignored");
  const auto no_server = Proxy("", "me", "secret");
  struct Case {
    const char* name;
    AppUpdateConfig config;
    const ::services::ProxyConfiguration* proxy;  // handed to SetProxy; nullptr: SetProxy(nullptr)
    Op op;
    std::vector<std::string> want;
  } cases[] = {
      {"verb words alone", bare, nullptr, list, {"pkg", "list"}},
      {"the example", example, nullptr, list, {"pkg", "list", "--rt", "direct", "--pc", "422"}},
      {"list, every option", all, &proxy_user, list, with({"pkg", "list"}, all_options)},
      {"show runs the list", all, &proxy_user, show, with({"pkg", "list"}, all_options)},
      {"sync, every option", all, &proxy_user, sync, with({"pkg", "sync"}, all_options)},
      {"update, every option", all, &proxy_user, update, with({"pkg", "update"}, all_options)},
      {"skip, every option", all, &proxy_user, skip, with({"pkg", "drop", "--id", "agent"}, all_options)},
      {"deploy, every option", all, &proxy_user, deploy, with({"pkg", "install", "--id", "agent"}, all_options)},
      {"deploy, verb words alone", bare, nullptr, deploy, {"pkg", "install", "--id", "agent"}},
      {"proxy without a user", example, &proxy_only, sync,
       {"pkg", "sync", "--rt", "direct", "--proxy_server", "proxy:3128", "--pc", "422"}},
      {"proxy without a server is none", example, &no_server, update,
       {"pkg", "update", "--rt", "direct", "--pc", "422"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy given at construction lasts only until SetProxy.
    auto plugin = Plugin(c.config, {"initial:1", "init:pw"});
    ASSERT_NE(plugin, nullptr);
    ASSERT_FALSE(plugin->SetProxy(c.proxy));
    c.op(*plugin);
    auto runs = TakeArgv();
    // Exactly one run also proves that building the plugin and setting the proxy start nothing.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], c.want);
  }
}

// The credentials contain a space to show that they reach the tool as one argument, not split as a
// shell would do.
TEST_F(AppUpdatePluginTest, InitialProxyAndLoggedCommandLine) {
  auto plugin = Plugin(RepoConfig(), {"initial:1", "me:pw word"});
  (void)plugin->Sync();
  auto runs = TakeArgv();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"pkg", "sync", "--rt", "direct", "--ru", "file://" + repo_,
                                               "--proxy_server", "initial:1", "--proxy_auth", "me:pw word"}));
  auto executing = Logged("executing");
  ASSERT_EQ(executing.size(), 1u);
  EXPECT_EQ(executing[0]["lvl"], "debug");
  EXPECT_EQ(executing[0]["svc"], "updplugin");
  EXPECT_EQ(executing[0]["cmd"], kTool);
  // The credentials stay out of the log.
  EXPECT_EQ(executing[0]["args"], "pkg sync --rt direct --ru file://" + repo_ +
                                      " --proxy_server initial:1 --proxy_auth");
  // Searches the whole log rather than the args field alone, so a password written by any other
  // line would fail the test too.
  EXPECT_EQ(log_->Text().find("pw word"), std::string::npos);
}

// Each plugin starts with the pair old:1 and old:old, so a field that SetProxy failed to replace
// would show up. A user "u" with an empty password still gives "u:", while an empty server clears
// the credentials as well.
TEST_F(AppUpdatePluginTest, ProxyPairRules) {
  struct Case {
    const char* name;
    bool given;
    std::string server, user, password;
    update::ProxyConfig want;
  } cases[] = {
      {"absent", false, "", "", "", {"", ""}},
      {"server and user", true, "p:1", "u", "pw", {"p:1", "u:pw"}},
      {"user with empty password", true, "p:1", "u", "", {"p:1", "u:"}},
      {"server alone", true, "p:1", "", "pw", {"p:1", ""}},
      {"no server", true, "", "u", "pw", {"", ""}},
  };
  AppUpdateConfig config = RepoConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = Plugin(config, {"old:1", "old:old"});
    auto proxy = Proxy(c.server, c.user, c.password);
    ASSERT_FALSE(plugin->SetProxy(c.given ? &proxy : nullptr));
    AppUpdatePlugin::Settings s = plugin->Config();
    EXPECT_EQ(s.proxy.server, c.want.server);
    EXPECT_EQ(s.proxy.auth, c.want.auth);
    // Changing the proxy must leave the configuration as it was given.
    EXPECT_EQ(s.config, config);
  }
}

// The steps build on each other and their order matters: three records are listed, skipping
// "agent" leaves one, Update installs that one, and the final deploy fails because nothing is
// left.
TEST_F(AppUpdatePluginTest, OperationsOverTheStandInRepository) {
  dir_.Write("repo/packages.json", "[" + Record("agent", {11, 0, 30, 737}) + "," + Record("helper", {1, 2, 0, 0}) +
                                       "," + Record("agent", {11, 0, 31, 1}) + "]");
  auto plugin = Plugin(RepoConfig());

  auto list = plugin->GetPackageUpdates();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // The list keeps the tool's order and does not merge the two "agent" records.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id(), "agent");
  EXPECT_EQ((*list)[0].version(), "11.0.30.737");
  EXPECT_EQ((*list)[0].name(), "");
  EXPECT_EQ((*list)[1].id(), "helper");
  EXPECT_EQ((*list)[2].version(), "11.0.31.1");

  // An id listed twice gives the first.
  auto one = plugin->GetPackageUpdate("agent");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->version(), "11.0.30.737");
  // Ids are compared with case, so "Agent" does not match "agent".
  EXPECT_EQ(plugin->GetPackageUpdate("Agent").error().Text(), "not found");

  auto synced = plugin->Sync();
  ASSERT_TRUE(synced.ok()) << synced.error().Text();
  EXPECT_EQ(synced->id, "agent");
  EXPECT_EQ(synced->version.LongVersion(), "11.0.31.1");
  EXPECT_EQ(synced->timestamp.Rfc3339(), "2026-12-01T10:00:00Z");

  ASSERT_FALSE(plugin->HandlePackageUpdate("agent", ::services::PackageUpdateRequest_Action_Skip));
  list = plugin->GetPackageUpdates();
  ASSERT_TRUE(list.ok());
  // One skip removes both versions of "agent", which takes the list from three entries to one.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id(), "helper");

  auto installed = plugin->Update();
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ((*installed)[0].id, "helper");
  EXPECT_EQ((*installed)[0].location, "/Applications/helper");
  list = plugin->GetPackageUpdates();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  installed = plugin->Update();
  ASSERT_TRUE(installed.ok());
  // Having nothing to install is a success with an empty list, not an error.
  EXPECT_TRUE(installed->empty());

  // The tool's own refusal reaches the caller with its output in the log.
  base::Error err = plugin->HandlePackageUpdate("helper", ::services::PackageUpdateRequest_Action_Deploy);
  // The caller sees only the exit status; the tool's own words are kept in the "out" field of the
  // log line.
  EXPECT_EQ(err.Text(), "exit status 1");
  auto failed = Logged("handle update failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lvl"], "error");
  EXPECT_EQ(failed[0]["error"], "exit status 1");
  EXPECT_EQ(failed[0]["id"], "helper");
  EXPECT_EQ(failed[0]["action"], "Deploy");
  EXPECT_EQ(failed[0]["out"], "tupdate: package helper: no update available\n");
  auto handled = Logged("handle package update");
  // One line is for the skip and one for the refused deploy, so an attempt is logged whether or
  // not it succeeds.
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0]["action"], "Skip");
  EXPECT_EQ(handled[1]["lvl"], "debug");
}

// An action that is neither skip nor deploy succeeds without starting the tool. The id "-bad"
// passes here as well, which shows that ids are checked only when there is something to run.
TEST_F(AppUpdatePluginTest, OtherActionsRunNothing) {
  auto plugin = Plugin(RepoConfig());
  EXPECT_FALSE(plugin->HandlePackageUpdate("agent", static_cast<PackageUpdateRequest_Action>(7)));
  EXPECT_FALSE(plugin->HandlePackageUpdate("-bad", static_cast<PackageUpdateRequest_Action>(2)));
  EXPECT_TRUE(TakeArgv().empty());
  auto handled = Logged("handle package update");
  ASSERT_EQ(handled.size(), 2u);
  // A value without a name is logged as its number.
  EXPECT_EQ(handled[0]["action"], "7");
}

TEST_F(AppUpdatePluginTest, UnsafePackageIdsNeverReachTheTool) {
  auto plugin = Plugin(RepoConfig());
  // The id with a NUL byte needs its length given, because a plain C string would end at the NUL
  // and become the valid id "a". The last id holds U+0085, a control character that takes two
  // bytes in UTF-8, so looking at single bytes below 0x20 would miss it.
  const std::string ids[] = {"",        "-x",        "--ru",           "--ru=file:///elsewhere",
                             "a\nb",    "a\tb",      std::string("a\0b", 3), "a\x7f",
                             "a\xc2\x85"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    for (auto action : {::services::PackageUpdateRequest_Action_Skip, ::services::PackageUpdateRequest_Action_Deploy}) {
      EXPECT_EQ(plugin->HandlePackageUpdate(id, action).Text(), "invalid package id");
    }
  }
  EXPECT_TRUE(TakeArgv().empty());
  // Nine ids with two actions each give 18 lines: a rejected id is logged as a failure just like a
  // failed run.
  EXPECT_EQ(Logged("handle update failed").size(), std::size(ids) * 2);
  // Ids that only look odd are passed on as they are.
  for (const std::string id : {"a-b", "a b", "ümlaut", "x--ru"}) {
    (void)plugin->HandlePackageUpdate(id, ::services::PackageUpdateRequest_Action_Deploy);
  }
  // Counts the runs, not the outcomes, as the tool may well refuse these ids. A "-" matters only
  // at the start, so "x--ru" goes through.
  EXPECT_EQ(TakeArgv().size(), 4u);
}

// Pins down how each operation reads the output. List and update decode line by line, and one bad
// line fails the whole call even after two good records. Sync takes the entire output as one
// record, so two records are invalid JSON and no output is an error, while for the other two it is
// an empty list.
TEST_F(AppUpdatePluginTest, OutputDecoding) {
  const std::string ok1 = Record("a", {1, 2, 3, 4});
  const std::string ok2 = Record("b", {11, 0, 30, 737});
  // A record padded to exactly `n` bytes.
  auto padded = [](size_t n) {
    std::string head = "{\"Id\":\"p\",\"Type\":\"";
    std::string tail = "\"}";
    // The head has 18 bytes and the tail 2, so padded(65535) holds 65515 fill characters. A length
    // below 20 would wrap around in the unsigned subtraction.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  enum Op { kList, kUpdate, kSync };
  struct Case {
    const char* name;
    Op op;
    std::string output;
    int status;
    std::vector<std::string> want_ids;  // on success
    const char* want_err;               // nullptr: success; else the start of the error
    const char* want_log;               // the error line's message
  } cases[] = {
      {"list: nothing", kList, "", 0, {}, nullptr, nullptr},
      {"list: two lines, final break", kList, ok1 + "\n" + ok2 + "\n", 0, {"a", "b"}, nullptr, nullptr},
      {"list: last line without a break", kList, ok1 + "\n" + ok2, 0, {"a", "b"}, nullptr, nullptr},
      {"list: CRLF line ends", kList, ok1 + "\r\n" + ok2 + "\r\n", 0, {"a", "b"}, nullptr, nullptr},
      {"list: longest line", kList, padded(kMaxToolLine) + "\n", 0, {"p"}, nullptr, nullptr},
      {"list: one line not JSON", kList, ok1 + "\n" + ok2 + "\nwarning: cache stale\n", 0, {},
       "package record: invalid JSON", "app list output error"},
      {"list: blank line between", kList, ok1 + "\n\n" + ok2 + "\n", 0, {}, "package record: empty input",
       "app list output error"},
      {"list: line over 64 KiB", kList, ok1 + "\n" + padded(kMaxToolLine + 1) + "\n", 0, {},
       "line longer than 65535 bytes", "app list output error"},
      {"list: tool exits non-zero", kList, "partial output\n", 3, {}, "exit status 3", "tupdate pkg list failed"},
      {"update: nothing", kUpdate, "", 0, {}, nullptr, nullptr},
      {"update: records", kUpdate, ok2 + "\n", 0, {"b"}, nullptr, nullptr},
      {"update: not JSON", kUpdate, "installing...\n", 0, {}, "package record: invalid JSON",
       "app update output error"},
      {"update: line over 64 KiB", kUpdate, padded(100000), 0, {}, "line longer than 65535 bytes",
       "app update  output error"},
      {"update: tool exits non-zero", kUpdate, ok1, 1, {}, "exit status 1", "tupdate pkg update failed"},
      {"sync: one record", kSync, ok2 + "\n", 0, {"b"}, nullptr, nullptr},
      {"sync: nothing", kSync, "", 0, {}, "package record: empty input", "app sync output error"},
      {"sync: two records", kSync, ok1 + "\n" + ok2 + "\n", 0, {}, "package record: invalid JSON",
       "app sync output error"},
      {"sync: a line of text", kSync, "no updates\n", 0, {}, "package record: invalid JSON", "app sync output error"},
      {"sync: tool exits non-zero", kSync, "boom\n", 2, {}, "exit status 2", "tupdate pkg sync failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plugins of all cases write to the same log, so it is emptied here to let the check below
    // expect exactly one error line.
    log_->Clear();
    AppUpdateConfig config;
    // The counter gives every case its own script and output file: tool0, tool1 and so on.
    config.update_cmd = Script("tool" + std::to_string(n++), c.output, c.status);
    auto plugin = Plugin(config);
    base::Error err;
    std::vector<std::string> ids;
    if (c.op == kList) {
      auto r = plugin->GetPackageUpdates();
      err = r.error();
      if (r.ok()) for (const auto& u : *r) ids.push_back(u.id());
    } else if (c.op == kUpdate) {
      auto r = plugin->Update();
      err = r.error();
      if (r.ok()) for (const auto& p : *r) ids.push_back(p.id);
    } else {
      auto r = plugin->Sync();
      err = r.error();
      if (r.ok()) ids.push_back(r->id);
    }
    if (c.want_err == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(ids, c.want_ids);
      continue;
    }
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Details that follow the prefix, such as the parser's own message, are not fixed by the
    // table.
    EXPECT_EQ(err.Text().rfind(c.want_err, 0), 0u) << err.Text();
    auto lines = Logged(c.want_log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["lvl"], "error");
    EXPECT_EQ(lines[0]["error"], err.Text());
    // A non-zero exit must keep the raw output in the log, even when that output is a valid
    // record, as in the update case with status 1.
    if (c.status != 0) {
      EXPECT_EQ(lines[0]["out"], c.output);
    }
  }
}

// A hung tool is killed at the configured deadline, with what it started,
// and the call fails with a text of its own; a zero timeout is the default.
TEST_F(AppUpdatePluginTest, HungToolIsKilledAtTheDeadline) {
  AppUpdateConfig hung;
  hung.update_cmd = dir_.Write("hung", "#!/bin/sh\necho partial\nsleep 600\n");
  chmod(hung.update_cmd.c_str(), 0755);
  // Short enough to keep the test quick, yet the script has to reach its echo within this time
  // because "partial" is expected in the log.
  hung.timeout = std::chrono::milliseconds(300);
  auto plugin = Plugin(hung);
  auto list = plugin->GetPackageUpdates();
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(ErrAppUpdateTimedOut()));
  EXPECT_EQ(list.error().Text(), "app update timed out");
  auto lines = Logged("tupdate pkg list failed");
  ASSERT_EQ(lines.size(), 1u);
  // What the tool printed before it was killed is still collected and logged.
  EXPECT_EQ(lines[0]["out"], "partial\n");
  EXPECT_TRUE(plugin->HandlePackageUpdate("com.tavro.viewer", ::services::PackageUpdateRequest_Action_Deploy)
                  .Is(ErrAppUpdateTimedOut()));
  EXPECT_EQ(AppUpdateConfig().timeout.count(), 0);
  EXPECT_GT(kDefaultAppUpdateTimeout, std::chrono::minutes(1));
}

TEST_F(AppUpdatePluginTest, ToolThatCannotStart) {
  // Present when the plugin was built, gone or unusable when it runs.
  AppUpdateConfig gone;
  gone.update_cmd = Script("gone", "");
  auto plugin = Plugin(gone);
  // Removed only after construction, which requires the path to exist; the failure must then come
  // from the run.
  unlink(gone.update_cmd.c_str());
  auto list = plugin->GetPackageUpdates();
  EXPECT_EQ(list.error().Text(), "start " + gone.update_cmd + ": no such file or directory");
  auto lines = Logged("tupdate pkg list failed");
  ASSERT_EQ(lines.size(), 1u);
  // The tool printed nothing, but the line still has its "out" field, with empty text.
  EXPECT_EQ(lines[0]["out"], "");

  AppUpdateConfig plain;
  // Written without the execute bit. Construction accepts it, since it asks only for something
  // that exists and is not a folder, so the missing permission shows at the first run.
  plain.update_cmd = dir_.Write("not-executable", "#!/bin/sh\n");
  plugin = Plugin(plain);
  EXPECT_EQ(plugin->Sync().error().Text(), "start " + plain.update_cmd + ": permission denied");
}

TEST_F(AppUpdatePluginTest, Construction) {
  // An empty file without the execute bit is enough, because building the plugin never starts the
  // tool.
  std::string file = dir_.Write("tupdate", "");
  struct Case {
    const char* name;
    std::string update_cmd;
  } cases[] = {{"empty", ""}, {"missing", dir_.Path("none")}, {"a folder", dir_.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUpdateConfig config;
    config.update_cmd = c.update_cmd;
    auto p = NewAppUpdatePlugin(config, {}, logs_);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), "invalid tupdate location");
  }
  AppUpdateConfig config;
  config.update_cmd = file;
  // The tool path is valid here, so the error can come only from the logs, which have neither an
  // "updplugin" nor a "default" entry.
  auto none = log::NewService(false, {});
  auto p = NewAppUpdatePlugin(config, {}, *none);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "updplugin not configured");

  p = NewAppUpdatePlugin(config, {"s:1", "u:p"}, logs_);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->Config().config, config);
  EXPECT_EQ((*p)->Config().proxy.server, "s:1");
  EXPECT_EQ((*p)->Config().proxy.auth, "u:p");
  (*p)->Close();
}

// The name "tupdate" is valid only while the working folder is TAVRO_BIN_DIR. The folder is
// changed for the construction alone, so the later list works only if the plugin resolved the path
// at that moment.
TEST_F(AppUpdatePluginTest, RelativeToolPathIsFixedAtConstruction) {
  AppUpdateConfig config = RepoConfig();
  config.update_cmd = "tupdate";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(TAVRO_BIN_DIR), 0);
  auto p = NewAppUpdatePlugin(config, {}, logs_);
  // Goes back before the result is checked, so a failed construction does not leave later tests in
  // the wrong folder.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  dir_.Write("repo/packages.json", "[" + Record("agent", {1, 0, 0, 0}) + "]");
  auto list = (*p)->GetPackageUpdates();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  // The settings still show the path as configured; the absolute form is kept apart and used only
  // to start the tool.
  EXPECT_EQ((*p)->Config().config.update_cmd, "tupdate");
}

// A line break ends a line rather than separating two, so "a\n" is one line and "a\n\n" is two,
// the second blank. Only one "\r" before the break is dropped. In the last case "a" is kept, and
// neither the overlong line nor the "b" after it is returned.
TEST(SplitToolLinesTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    bool fails;
  } cases[] = {
      {"", {}, false},
      {"a", {"a"}, false},
      {"a\n", {"a"}, false},
      {"a\n\n", {"a", ""}, false},
      {"\n", {""}, false},
      {"a\r\nb", {"a", "b"}, false},
      {"a\r\r\n", {"a\r"}, false},
      {std::string(kMaxToolLine, 'x'), {std::string(kMaxToolLine, 'x')}, false},
      {"a\n" + std::string(kMaxToolLine + 1, 'x') + "\nb\n", {"a"}, true},
  };
  for (const auto& c : cases) {
    // The views point into the text of the case, which must outlive them; they are copied into
    // strings below for the comparison.
    std::vector<std::string_view> lines;
    base::Error err = SplitToolLines(c.text, &lines);
    // The message shows only the first 20 characters, as some texts are longer than 64 KiB.
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text.substr(0, 20);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.want) << c.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace tavro::services
