// The stand-in update tool, run as a program over repository folders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

// Runs the built tool as a child process over repository folders in a temporary directory and
// checks its exit status, standard output and standard error. The fixture writes an index of three
// records, and the tests start the tool through Pkg, which adds the repository options, or
// directly through Tool. Runs share no memory: what one run installs or drops reaches the next
// only through state.json in the repository folder, so the steps of the first test depend on their
// order.
extern char** environ;

namespace {

using tavro::base::testing::ReadFile;
using tavro::base::testing::TempDir;

struct ToolRun {
  // Stays -1 when the spawn fails or a signal ends the child, which no expected status (0, 1 or 2)
  // can match.
  int status = -1;
  std::string out, err;
};

// Runs the tool with `args`, standard output and error kept apart.
ToolRun Tool(const TempDir& dir, const std::vector<std::string>& args) {
  std::string bin = std::string(TAVRO_BIN_DIR) + "/tupdate";
  std::string out_path = dir.Path("stdout"), err_path = dir.Path("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The argument array holds raw pointers into `bin` and `copy`, so both must stay alive and
  // unchanged until the spawn. The loop takes its elements by reference for the same reason:
  // pointers into per-iteration copies would dangle.
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun r;
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // Waiting first means the child has finished writing before the two output files are read.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

std::string Record(const std::string& id, std::vector<uint64_t> v) {
  nlohmann::ordered_json r = {{"Id", id},
                              {"Type", "app"},
                              {"Source", "file:///pkgs/" + id},
                              {"Location", "/Applications/" + id},
                              {"Timestamp", "2026-12-01T10:00:00Z"},
                              {"Version", {{"Version", v}, {"Commit", "abc1234"}, {"Package", id}}}};
  return r.dump();
}

class TupdateTest : public testing::Test {
 protected:
  // The two agent versions stand on either side of helper, so index order and version order give
  // different results.
  TupdateTest() {
    repo_ = dir_.Mkdir("repo");
    dir_.Write("repo/packages.json", "[" + Record("agent", {11, 0, 30, 737}) + "," +
                                         Record("helper", {1, 2, 0, 0}) + "," +
                                         Record("agent", {11, 0, 31, 1}) + "]");
  }
  // The repository options go after `words`, so `words` must start with the verb and hold complete
  // option and value pairs.
  ToolRun Pkg(std::vector<std::string> words) {
    std::vector<std::string> args{"pkg"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--rt", "direct", "--ru", "file://" + repo_});
    return Tool(dir_, args);
  }
  std::vector<std::string> Ids(const std::string& out) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "every record ends its line";
      // EXPECT_NE does not stop the function, and without this break `npos + 1` would wrap to 0
      // and restart the loop forever.
      if (nl == std::string::npos) break;
      auto j = nlohmann::json::parse(out.substr(start, nl - start));
      ids.push_back(j["Id"].get<std::string>() + "@" + std::to_string(j["Version"]["Version"][2].get<int>()));
      start = nl + 1;
    }
    return ids;
  }

  TempDir dir_;
  std::string repo_;
};

TEST_F(TupdateTest, ListSyncUpdateDropInstall) {
  ToolRun r = Pkg({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ids(r.out), (std::vector<std::string>{"agent@30", "helper@0", "agent@31"}));

  r = Pkg({"sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ids(r.out), (std::vector<std::string>{"agent@31"}));

  // Skipping the newest agent hides every agent version up to it.
  r = Pkg({"drop", "--id", "agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Ids(Pkg({"list"}).out), (std::vector<std::string>{"helper@0"}));

  r = Pkg({"install", "--id", "helper"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Pkg({"list"}).out, "");
  r = Pkg({"install", "--id", "helper"});
  // The installed version now equals the only helper record, and pending requires a strictly newer
  // one.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tupdate: package helper: no update available\n");

  // A newer helper arrives; update installs it and prints it.
  dir_.Write("repo/packages.json", "[" + Record("helper", {1, 3, 0, 0}) + "]");
  r = Pkg({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ids(r.out), (std::vector<std::string>{"helper@0"}));
  r = Pkg({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto state = nlohmann::json::parse(ReadFile(repo_ + "/state.json"));
  EXPECT_EQ(state["installed"]["helper"], nlohmann::json({1, 3, 0, 0}));
  // The drop survives although the new index has no agent record, since each save writes back both
  // tables as loaded.
  EXPECT_EQ(state["dropped"]["agent"], nlohmann::json({11, 0, 31, 1}));
}

TEST_F(TupdateTest, PackagesOptionSelects) {
  // Leaves out --rt, which is optional, and names an id without a record, which list passes over
  // silently.
  ToolRun r = Tool(dir_, {"pkg", "list", "--ru", "file://" + repo_, "--pkg", "helper,other"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ids(r.out), (std::vector<std::string>{"helper@0"}));
}

TEST_F(TupdateTest, BadCommandLinesAndRepositories) {
  dir_.Write("bad/packages.json", "{\"Id\":\"x\"}");
  dir_.Write("norec/packages.json", "[{\"Id\":\"x\"}]");
  std::string ru = "file://" + repo_;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "tupdate: usage: tupdate pkg list|sync|update|drop|install [--option value]...\n"},
      {{"pkg"}, 2, "tupdate: usage: tupdate pkg list|sync|update|drop|install [--option value]...\n"},
      {{"pkg", "remove"}, 2, "tupdate: unknown command pkg remove\n"},
      {{"pkg", "list", "--ru", ru, "--force", "x"}, 2, "tupdate: unknown option --force\n"},
      {{"pkg", "list", "--ru"}, 2, "tupdate: option --ru needs a value\n"},
      {{"pkg", "list", "--ru", ru, "--id", "agent"}, 2, "tupdate: pkg list takes no --id\n"},
      {{"pkg", "drop", "--ru", ru}, 2, "tupdate: pkg drop needs --id\n"},
      {{"pkg", "list", "--rt", "cdn", "--ru", ru}, 2, "tupdate: unsupported repository type cdn\n"},
      {{"pkg", "list"}, 2, "tupdate: no repository given (--ru)\n"},
      {{"pkg", "list", "--ru", "https://example.invalid/repo"}, 2,
       "tupdate: unsupported repository address https://example.invalid/repo\n"},
      {{"pkg", "list", "--ru", "file://" + dir_.Path("none")}, 1,
       "tupdate: repository: open " + dir_.Path("none") + "/packages.json: no such file or directory\n"},
      {{"pkg", "list", "--ru", "file://" + dir_.Path("bad")}, 1,
       "tupdate: repository: packages.json is not a JSON array\n"},
      {{"pkg", "list", "--ru", "file://" + dir_.Path("norec")}, 1,
       "tupdate: repository: a record in packages.json lacks Id or Version\n"},
      {{"pkg", "sync", "--ru", ru, "--pkg", "other"}, 1, "tupdate: no package available\n"},
      {{"pkg", "install", "--id", "nothere", "--ru", ru}, 1, "tupdate: package nothere: no update available\n"},
  };
  // Status 2 covers the command line, including a missing or unsupported --ru; status 1 needs a
  // well-formed address whose repository then fails.
  for (const auto& c : cases) {
    ToolRun r = Tool(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TupdateTest, RecordsItsArguments) {
  std::string log = dir_.Path("argv.log");
  // The child sees this variable because Tool passes on this process's environment.
  setenv("TUPDATE_ARGV_LOG", log.c_str(), 1);
  // Both runs fail, one for lack of --ru and one for its verb, yet both are logged because
  // recording comes before parsing.
  Tool(dir_, {"pkg", "list", "--pn", "TAVRO Personal"});
  Tool(dir_, {"pkg", "nope"});
  unsetenv("TUPDATE_ARGV_LOG");
  EXPECT_EQ(ReadFile(log), "[\"pkg\",\"list\",\"--pn\",\"TAVRO Personal\"]\n[\"pkg\",\"nope\"]\n");
}

}  // namespace
