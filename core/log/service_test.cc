/*
 * Builds services from small configurations and checks where each logger's lines end up and what
 * they contain. Standard output and error are replaced by memory writers and the clock is fixed,
 * while file services write to a temporary folder. Expected JSON lines are put together at run
 * time because they carry the process id.
 */
#include "core/log/service.h"
#include "base/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tavro::log {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
 protected:
  // NewService receives these through env_; colour is off so that console lines can be compared as
  // plain text.
  void SetUp() override {
    env_.stdout_writer = out_;
    env_.stderr_writer = err_;
    env_.clock = &clock_;
    env_.console_color = false;
  }

  // The three zeros leave the size at its default of 100 MB and turn off clean-up by count and
  // age, so no line here causes a rotation.
  ServiceConfig File(const std::string& name, const std::string& file, int8_t level = 0) {
    return ServiceConfig{name, "File", level, dir_ + "/" + file, 0, 0, 0};
  }
  // A file that is missing gives an empty string, not a failure, so existence is tested separately
  // where it matters.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Pid() const { return std::to_string(::getpid()); }

  base::testing::TempDir tmp_{"tavro-log"};
  std::string dir_ = tmp_.path();
  base::FakeClock clock_{base::Time::FromUnix(1'583'058'030)};
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> err_ = std::make_shared<MemoryWriter>();
  Environment env_;
};

TEST_F(ServiceTest, InvalidTypesAreRefused) {
  // Type names are matched exactly, including case, so "file" and "stderr" are refused. The valid
  // first entry shows that one bad entry fails the whole list.
  for (const std::string type : {"file", "STDOUT", "stderr", "", "Syslog"}) {
    auto svc = NewService(false, {File("default", "d.log"), ServiceConfig{"x", type, 0, "", 0, 0, 0}}, env_);
    ASSERT_FALSE(svc.ok()) << type;
    EXPECT_EQ(svc.error().Text(), "invalid log type " + type);
  }
}

TEST_F(ServiceTest, EmptyListConfiguresNothing) {
  auto svc = NewService(false, {}, env_);
  ASSERT_TRUE(svc.ok());
  // Without a "default" entry there is no fallback, and even "default" itself is reported as not
  // configured.
  for (const std::string name : {"default", "core", "storage"}) {
    auto l = svc->ServiceLogger(name);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Text(), name + " not configured");
  }
}

TEST_F(ServiceTest, NamedAndDefaultLoggers) {
  auto svc = NewService(false, {File("default", "tavro.log"), File("ap", "ap.log", 1)}, env_);
  ASSERT_TRUE(svc.ok());
  auto ap = svc->ServiceLogger("ap");
  auto core = svc->ServiceLogger("core");
  auto def = svc->ServiceLogger("default");
  // Lookup is case-sensitive: "AP" misses the "ap" entry and falls back to the default logger with
  // svc set to "AP".
  auto upper = svc->ServiceLogger("AP");
  ASSERT_TRUE(ap.ok() && core.ok() && def.ok() && upper.ok());
  EXPECT_FALSE(fs::exists(dir_ + "/ap.log")) << "files open at the first write";
  // ap is configured with level 1, which drops debug events.
  ap->Debug("below the ap level");
  ap->Info("ap line");
  core->With({{"comp", "storage"}}).Info("core line", {{"n", 1}});
  def->Info("default line");
  upper->Info("case matters");
  const std::string pid = Pid();
  // Lines can be read back without Close because the writer keeps no buffer of its own.
  EXPECT_EQ(Read(dir_ + "/ap.log"),
            "{\"lvl\":\"info\",\"pid\":" + pid + ",\"svc\":\"ap\",\"ts\":1583058030,\"msg\":\"ap line\"}\n");
  // The three loggers share one file through the default entry. Their lines differ in svc: "core"
  // and "AP" come from the fallback, and the default logger has none.
  EXPECT_EQ(Read(dir_ + "/tavro.log"),
            "{\"lvl\":\"info\",\"pid\":" + pid +
                ",\"svc\":\"core\",\"comp\":\"storage\",\"n\":1,\"ts\":1583058030,\"msg\":\"core line\"}\n"
                "{\"lvl\":\"info\",\"pid\":" + pid + ",\"ts\":1583058030,\"msg\":\"default line\"}\n"
                "{\"lvl\":\"info\",\"pid\":" + pid + ",\"svc\":\"AP\",\"ts\":1583058030,\"msg\":\"case matters\"}\n");
}

TEST_F(ServiceTest, StreamTypesAndLaterEntryWins) {
  auto svc = NewService(false,
                        {ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0},
                         ServiceConfig{"default", "Stdout", 2, "", 0, 0, 0},
                         ServiceConfig{"core", "Stderr", 0, "", 0, 0, 0}},
                        env_);
  ASSERT_TRUE(svc.ok());
  // The second "default" entry has level 2, so Info is dropped and Warn passes.
  svc->ServiceLogger("default")->Info("filtered");
  svc->ServiceLogger("default")->Warn("kept");
  svc->ServiceLogger("core")->Debug("to stderr");
  ASSERT_EQ(out_->Lines().size(), 1u);
  EXPECT_NE(out_->Lines()[0].find("\"msg\":\"kept\""), std::string::npos);
  // Stderr holds just the core line, which shows that the first "default" entry, also set to
  // Stderr, is no longer used.
  ASSERT_EQ(err_->Lines().size(), 1u);
  EXPECT_NE(err_->Lines()[0].find("\"svc\":\"core\""), std::string::npos);
}

TEST_F(ServiceTest, InteractiveWritesConsoleLinesAndNoFile) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Level 5 would drop debug events in a JSON logger; interactive mode ignores it, so both lines
  // below appear.
  auto svc = NewService(true, {File("default", "tavro.log", 5), File("ap", "ap.log", 5)}, env_);
  ASSERT_TRUE(svc.ok());
  svc->ServiceLogger("ap")->Debug("ap debug");
  svc->ServiceLogger("scansvc")->Debug("fallback", {{"k", "v"}});
  // Close meets file writers that were never written to, and it must not create their files
  // either.
  svc->Close();
  EXPECT_FALSE(fs::exists(dir_ + "/tavro.log"));
  EXPECT_FALSE(fs::exists(dir_ + "/ap.log"));
  const auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A configured service gets no svc field in interactive mode, while the fallback line below gets
  // one from ServiceLogger.
  EXPECT_EQ(lines[0], "2020-03-01T10:20:30Z |DEBU| ap debug\n");
  EXPECT_EQ(lines[1], "2020-03-01T10:20:30Z |DEBU| fallback k=v svc=scansvc\n");
}

TEST_F(ServiceTest, CloseThenWriteReopens) {
  // Neither sub nor sub/dir exists yet; the first write has to make both.
  auto svc = NewService(false, {File("default", "sub/dir/tavro.log")}, env_);
  ASSERT_TRUE(svc.ok());
  auto l = svc->ServiceLogger("default");
  l->Info("one");
  svc->Close();
  // The logger still shares the closed writer, which opens the file again and appends, so both
  // lines end up in one file.
  l->Info("two");
  const std::string text = Read(dir_ + "/sub/dir/tavro.log");
  EXPECT_NE(text.find("\"one\""), std::string::npos);
  EXPECT_NE(text.find("\"two\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/sub/dir").c_str(), &st), 0);
  // mkdir is subject to the process's creation mask. The common 022 leaves 0744 unchanged, but 077
  // would give 0700.
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(stat((dir_ + "/sub/dir/tavro.log").c_str(), &st), 0);
  // The file's mode is set with fchmod after opening, so the mask does not affect it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tavro::log
