/*
 * Checks ProcCodeIdentity against a made-up proc folder and against the real /proc. The fixture
 * starts as an installation that is accepted, a case changes it, and Ask then builds an identity
 * from whatever state the fixture is in. The effective user serves as trusted owner because it
 * owns the files the tests create.
 */
#include "compat/code_identity.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "compat/test_util.h"

namespace tavro::compat {
namespace {

constexpr const char* kBundle = "com.tavro.macos.client";
constexpr int kPid = 321;

// An install folder holding the client's executable, and a proc fixture
// whose process kPid runs it. Each case spoils one thing.
class CodeIdentityFixture {
 public:
  CodeIdentityFixture() {
    install_ = dir_.Mkdir("install");
    exe_ = dir_.Write("install/Tavro.app/Contents/MacOS/Tavro", "binary");
    ::chmod(exe_.c_str(), 0755);
    // Modes are set explicitly: the umask may leave new folders group-writable, and one such
    // folder is enough for a refusal.
    for (const char* d : {"install", "install/Tavro.app", "install/Tavro.app/Contents",
                          "install/Tavro.app/Contents/MacOS"}) {
      ::chmod(dir_.Path(d).c_str(), 0755);
    }
    dir_.Mkdir("proc/" + std::to_string(kPid));
    table_[exe_] = kBundle;
    RunExe(exe_);
  }
  void RunExe(const std::string& path) {
    // create_symlink fails on an existing name, so the previous link has to go first.
    std::filesystem::remove(ExeLink());
    std::filesystem::create_symlink(path, ExeLink());
  }
  std::optional<std::string> Ask() {
    // The constructor takes its own copies of the folder and the table, so building it here is
    // what lets changes made by a case take effect.
    ProcCodeIdentity id(install_, table_, dir_.Path("proc"), ::geteuid());
    return id.VouchedBundleId(kPid);
  }
  std::string ExeLink() const { return dir_.Path("proc/" + std::to_string(kPid) + "/exe"); }

  testing::TempDir dir_{"codeid"};
  std::string install_, exe_;
  ApplicationTable table_;
};

TEST(ProcCodeIdentity, VouchesOnlyForTheTrustedInstalledExecutable) {
  struct Case {
    const char* name;
    std::function<void(CodeIdentityFixture&)> spoil;
    bool vouched;
  };
  const Case cases[] = {
      {"installed and mapped", [](CodeIdentityFixture&) {}, true},
      {"not in the application table", [](CodeIdentityFixture& f) { f.table_.clear(); }, false},
      {"mapped but outside the install folder",
       [](CodeIdentityFixture& f) {
         // Owner, mode and table entry are all in order here; only the install folder prefix check
         // refuses it.
         std::string other = f.dir_.Write("elsewhere/Tavro", "binary");
         ::chmod(other.c_str(), 0755);
         f.table_[other] = kBundle;
         f.RunExe(other);
       },
       false},
      {"group-writable executable", [](CodeIdentityFixture& f) { ::chmod(f.exe_.c_str(), 0775); }, false},
      {"world-writable executable", [](CodeIdentityFixture& f) { ::chmod(f.exe_.c_str(), 0757); }, false},
      {"world-writable folder on the way",
       [](CodeIdentityFixture& f) { ::chmod(f.dir_.Path("install/Tavro.app/Contents").c_str(), 0777); }, false},
      {"world-writable install folder", [](CodeIdentityFixture& f) { ::chmod(f.install_.c_str(), 0777); }, false},
      {"a link in the path",
       [](CodeIdentityFixture& f) {
         // The table lists the path through the link and the target is the accepted bundle, so the
         // refusal comes from opening Link.app with O_NOFOLLOW.
         std::filesystem::create_directory_symlink(f.dir_.Path("install/Tavro.app"), f.dir_.Path("install/Link.app"));
         std::string via = f.install_ + "/Link.app/Contents/MacOS/Tavro";
         f.table_[via] = kBundle;
         f.RunExe(via);
       },
       false},
      {"executable is a link to the installed one",
       [](CodeIdentityFixture& f) {
         // The last component is opened with O_PATH and O_NOFOLLOW, which yields the link itself
         // instead of an error; the regular-file check then refuses it.
         std::string link = f.install_ + "/Tavro.app/Contents/MacOS/Alias";
         std::filesystem::create_symlink(f.exe_, link);
         f.table_[link] = kBundle;
         f.RunExe(link);
       },
       false},
      {"path not clean",
       [](CodeIdentityFixture& f) {
         // The table holds this very spelling, so a lookup would succeed; the path is refused
         // earlier because cleaning it gives a different string.
         std::string odd = f.install_ + "/Tavro.app/Contents/../Contents/MacOS/Tavro";
         f.table_[odd] = kBundle;
         f.RunExe(odd);
       },
       false},
      {"process gone", [](CodeIdentityFixture& f) { std::filesystem::remove_all(f.dir_.Path("proc")); }, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's damage out of the next.
    CodeIdentityFixture f;
    c.spoil(f);
    auto got = f.Ask();
    EXPECT_EQ(got.has_value(), c.vouched) << c.name;
    if (c.vouched && got) {
      EXPECT_EQ(*got, kBundle) << c.name;
    }
  }
}

TEST(ProcCodeIdentity, OwnerMustBeTheTrustedOne) {
  CodeIdentityFixture f;
  f.RunExe(f.exe_);
  // The files belong to the effective user, so with any other trusted owner the walk stops at the
  // install folder, its first check.
  ProcCodeIdentity other_owner(f.install_, f.table_, f.dir_.Path("proc"), ::geteuid() + 1);
  EXPECT_FALSE(other_owner.VouchedBundleId(kPid).has_value());
  // A relative install folder is refused before anything is read from proc.
  ProcCodeIdentity bad_install("relative/install", f.table_, f.dir_.Path("proc"), ::geteuid());
  EXPECT_FALSE(bad_install.VouchedBundleId(kPid).has_value());
  ProcCodeIdentity ok(f.install_, f.table_, f.dir_.Path("proc"), ::geteuid());
  // Zero and negative ids are refused before a proc path is built from them.
  EXPECT_FALSE(ok.VouchedBundleId(0).has_value());
  EXPECT_FALSE(ok.VouchedBundleId(-1).has_value());
}

// Against the machine's own proc file system: a real process started from
// the installed copy is vouched for; once another file takes that path, the
// running process is not, whatever it calls itself.
TEST(ProcCodeIdentity, RealProcessAndAFileSwappedUnderIt) {
  testing::TempDir dir{"codeidreal"};
  ::chmod(dir.path().c_str(), 0755);
  const std::string install = dir.Mkdir("install");
  ::chmod(install.c_str(), 0755);
  const std::string exe = install + "/sleeper";
  // A copy gives the test a file of its own, owned by the test user and with its own inode.
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(exe.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failing ASSERT returns from the test early; the destructor still kills and reaps the child,
  // so no sleeper or zombie stays behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ProcCodeIdentity id(install, {{exe, kBundle}}, "/proc", ::geteuid());
  // Wait for the exec to have happened.
  std::optional<std::string> got;
  // Until the exec, the child's exe link names the test program, which the table does not list.
  // 500 tries with 2 ms pauses give it about one second.
  for (int i = 0; i < 500 && !got; ++i) {
    got = id.VouchedBundleId(child);
    if (!got) ::usleep(2000);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kBundle);
  EXPECT_FALSE(id.VouchedBundleId(::getpid()).has_value()) << "the test program is not installed";

  // Another file renamed over the installed path: the process still runs
  // the old one.
  const std::string swap = install + "/swap";
  base::testing::WriteFile(swap, "other");
  ::chmod(swap.c_str(), 0755);
  // The rename unlinks the old file, so Linux adds " (deleted)" to the text of the exe link and
  // the table lookup finds nothing. The inodes would differ as well: the link leads to the old
  // file, the path to the new one.
  ASSERT_EQ(::rename(swap.c_str(), exe.c_str()), 0);
  EXPECT_FALSE(id.VouchedBundleId(child).has_value());
}

}  // namespace
}  // namespace tavro::compat
