/*
 * Checks the parser on texts in memory, and the loader and the choice of path on a real file in a
 * temporary directory. The parser tests compare whole argument lists and exact messages. The
 * loader test takes one path through several states, missing, mode 0644, then 0666, so its steps
 * depend on their order.
 */
#include "Kernel/kpi/sim_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kpi::sim {
namespace {

using Args = std::vector<std::string>;

// One text covers a comment, an empty line, blanks around a line, a path with a space, a '\r' and
// a last line without a newline.
TEST(SimConfigTest, LinesBecomeTheKernelsArguments) {
  Args args;
  std::string error;
  ASSERT_TRUE(ParseSimConfig("# watched\n\n  watch /srv/in box \r\nwatch-mount /home\nlog -\nclock-rate 2.5",
                             &args, &error))
      << error;
  EXPECT_EQ(args, (Args{"--watch", "/srv/in box", "--watch-mount", "/home", "--log", "-", "--clock-rate", "2.5"}));
}

TEST(SimConfigTest, BadLinesAreRefusedWithTheirNumber) {
  // The NUL case passes its length, 10, because a string built from the bare literal would end at
  // the NUL and look valid.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"watch tmp", "line 1: watch needs an absolute path: tmp"},
      {"\nwatch", "line 2: \"watch\" needs a value"},
      {"clock-rate 0", "line 1: clock-rate needs a positive number: 0"},
      {"clock-rate fast", "line 1: clock-rate needs a positive number: fast"},
      {"socket /tmp/s", "line 1: unknown key \"socket\""},
      {"log out.log", "line 1: log needs an absolute path or \"-\": out.log"},
      {std::string("watch /a\0b", 10), "line 1: NUL byte"},
  };
  for (const auto& c : cases) {
    // The old entry must survive each failure, which shows that the parser writes its result only
    // on success.
    Args args{"kept"};
    std::string error;
    EXPECT_FALSE(ParseSimConfig(c.text, &args, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(args, Args{"kept"});
  }
}

TEST(SimConfigTest, LoadsOptionalMissingAndRefusesFilesOthersMayWrite) {
  char tmpl[] = "/tmp/simconfig-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/qxksimd.conf";
  // The loader, by contrast, must drop this entry even when the missing file is accepted.
  Args args{"stale"};
  std::string error;
  EXPECT_TRUE(LoadSimConfig(path, /*optional=*/true, &args, &error));
  EXPECT_TRUE(args.empty());
  EXPECT_FALSE(LoadSimConfig(path, /*optional=*/false, &args, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;

  std::ofstream(path) << "watch /w\n";
  // Sets the mode explicitly, since the mode of a newly created file depends on the umask.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(LoadSimConfig(path, false, &args, &error)) << error;
  EXPECT_EQ(args, (Args{"--watch", "/w"}));
  // The content stays the same, so only the added write bits can cause the refusal.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(LoadSimConfig(path, false, &args, &error));
  EXPECT_NE(error.find("writable by others"), std::string::npos) << error;

  setenv("QXKSIM_CONFIG", path.c_str(), 1);
  EXPECT_EQ(ConfigPath(), path);
  // Clears the variable so that the default path shows, and so that it does not reach later tests.
  unsetenv("QXKSIM_CONFIG");
  EXPECT_EQ(ConfigPath(), "/etc/qxksimd.conf");
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kpi::sim
