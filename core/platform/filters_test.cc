/*
 * Checks the path predicates against tables of paths and expected verdicts, where true means the
 * path is left out. The volume test swaps in a fake VolumeInfo, whose prefix table sets what is
 * local and whose call counter shows when it was asked. The combine test counts calls inside its
 * own lambdas to pin down which side is asked first and when the second is skipped.
 */
#include "core/platform/filters.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(AbsPathInDir, Table) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  };
  // dir appears both with and without its closing slash because the two forms take different
  // branches: "/.fseventsd/" must also match the bare folder name, while "/a" must see a '/' right
  // after the prefix.
  const Case cases[] = {
      {"/.fseventsd", "/.fseventsd/", true},
      {"/.fseventsd/", "/.fseventsd/", true},
      {"/.fseventsd/a/b", "/.fseventsd/", true},
      {"/.fseventsdX", "/.fseventsd/", false},
      {"/Volumes/disk/.fseventsd/x", "/.fseventsd/", false},
      {"/Volumes/MobileBackups", "/Volumes/MobileBackups/", true},
      {"/Volumes/MobileBackupsX", "/Volumes/MobileBackups/", false},
      {"/a/b", "/a", true},
      {"/ab", "/a", false},
      {"/a", "/a", true},
      {"", "", true},
      {"/a", "", false},
      {"", "/a", false},
      {"/A/b", "/a", false},  // case-sensitive
      {"/a//b", "/a/", true},  // no cleaning
  };
  for (const auto& c : cases) EXPECT_EQ(AbsPathInDir(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(SysFolderFilterPath, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/.fseventsd", true},       {"/.fseventsd/0001", true}, {"/.Spotlight-V100/Store-V2", true},
      {"/.Spotlight-V100", true},  {"/Users/a/.fseventsd", false}, {"/.fseventsdx", false},
      {"/", false},
  };
  // Both values of is_dir must give the same verdict, since the predicate looks at the text only.
  for (const auto& c : cases) {
    EXPECT_EQ(SysFolderFilterPath(c.path, true), c.want) << c.path;
    EXPECT_EQ(SysFolderFilterPath(c.path, false), c.want) << c.path;
  }
}

TEST(TimeMachineFilterPath, Table) {
  auto f = TimeMachineFilterPath();
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/.MobileBackups/", true},
      {"/.MobileBackups", true},
      {"/.MobileBackups/Computer/2020", true},
      {"/Volumes/MobileBackups/", true},
      {"/Volumes/MobileBackups", true},
      {"/Volumes/MobileBackups/x", true},
      {"/Volumes/MobileBackupsX", false},
      {"/Volumes/Other", false},
      {"/.MobileBackupsY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.path, true), c.want) << c.path;
}

TEST(ExternalVolumesFilter, Table) {
  auto volumes = std::make_shared<compat::FakeVolumeInfo>();
  volumes->local_by_prefix = {{"/Volumes/disk", true},
                              {"/Volumes/share", false},
                              {"/System/Volumes/Data/Volumes/share", false},
                              {"/System/Volumes/Data/Volumes/disk", true}};
  auto f = ExternalVolumesFilter(volumes);
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/Volumes", false},                     // not under the prefix
      {"/Volumes/share/file", true},           // network share
      {"/Volumes/disk/file", false},           // local disk
      {"/Volumes/gone/file", false},           // statfs fails: let through
      {"/System/Volumes/Data/Volumes/share/f", true},
      {"/System/Volumes/Data/Volumes/disk/f", false},
      {"/System/Volumes/Data/VolumesX", false},  // plain prefix, no mount known
      {"/Users/a/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.path, false), c.want) << c.path;
  // Only paths under the volume prefixes cost a file-system question.
  int before = volumes->calls;
  // Neither path starts with a volume prefix, so the filter's loop skips both before it reaches
  // IsLocal and the counter stays put.
  f("/Users/a/b", false);
  f("/private/tmp", true);
  EXPECT_EQ(volumes->calls, before);
}

TEST(ExternalVolumesFilter, RealStatfsLetsMissingPathsThrough) {
  auto f = ExternalVolumesFilter();
  // The first path passes the prefix test and goes to the real lookup; the second lacks the
  // closing slash of kVolumesPrefix and is never looked up.
  EXPECT_FALSE(f("/Volumes/definitely-missing/file", false));
  EXPECT_FALSE(f("/Volumes", true));
}

TEST(FilterPathCombine, Table) {
  int lhs_calls = 0, rhs_calls = 0;
  // The comma expression counts the call and then yields the verdict. The counters are captured by
  // reference, so copies of these filters, in the cases and inside the combined closure, still
  // count in the same place.
  FilterPath yes = [&](std::string_view, bool) { return ++lhs_calls, true; };
  FilterPath no = [&](std::string_view, bool) { return ++lhs_calls, false; };
  FilterPath rhs_yes = [&](std::string_view, bool) { return ++rhs_calls, true; };
  FilterPath rhs_no = [&](std::string_view, bool) { return ++rhs_calls, false; };

  // Only emptiness is tested here: calling an empty std::function would throw.
  EXPECT_FALSE(static_cast<bool>(FilterPathCombine(nullptr, nullptr)));
  EXPECT_TRUE(FilterPathCombine(nullptr, rhs_yes)("/x", false));
  EXPECT_TRUE(FilterPathCombine(yes, nullptr)("/x", false));

  struct Case {
    FilterPath lhs, rhs;
    bool want;
    int want_rhs_calls;
  };
  const Case cases[] = {
      {yes, rhs_yes, true, 0},  // lhs decides first
      {yes, rhs_no, true, 0},
      {no, rhs_yes, true, 1},
      {no, rhs_no, false, 1},
  };
  for (const auto& c : cases) {
    // The counter is shared by all cases and already stands at 1 after the lone rhs_yes call
    // above, so it is reset before each one.
    rhs_calls = 0;
    EXPECT_EQ(FilterPathCombine(c.lhs, c.rhs)("/x", false), c.want);
    EXPECT_EQ(rhs_calls, c.want_rhs_calls);
  }
}

}  // namespace
}  // namespace tavro::platform
