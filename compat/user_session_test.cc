/*
 * Checks ConsoleOwner against a temporary file, and LocaleIdentifier against a table of made-up
 * environments handed in as a lookup function, so the second test does not depend on the variables
 * of the process.
 */
#include "compat/user_session.h"

#include <pwd.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "compat/test_util.h"

namespace tavro::compat {
namespace {

TEST(ConsoleOwner, OwnerOfTheFile) {
  testing::TempDir dir;
  std::string console = dir.Write("console", "");
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The new file belongs to the user running the test, as long as real and effective user ids
  // agree.
  EXPECT_EQ(ConsoleOwner(console), std::string(pw->pw_name));
  EXPECT_EQ(ConsoleOwner(dir.path() + "/missing"), std::nullopt);
}

TEST(LocaleIdentifier, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "en_US"},
      {{{"LC_ALL", "de_DE.UTF-8@euro"}, {"LANG", "en_US.UTF-8"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LANG", "fr_FR"}}, "fr_FR"},
      {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "\xc3\xa9t\xc3\xa9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // Unset gives nullopt, while set but empty gives an empty string; the row with an empty
      // LC_ALL needs that difference.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(LocaleIdentifier(env), c.want);
  }
}

}  // namespace
}  // namespace tavro::compat
