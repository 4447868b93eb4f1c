/*
 * Calls the macOS-only functions with out-values that hold old data, and checks both the ENOTSUP
 * answer and the clearing. Functions with a single string result share one table; the others are
 * called one by one.
 */
#include "User/_common/Projects/CommonBase/macos_only.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qx::common {
namespace {

// Every macOS-only function answers "not supported" and clears what it
// would have handed out.
TEST(MacOsOnly, AnswerNotSupported) {
  // These start non-empty and non-zero because otherwise a function that left them alone would
  // pass too.
  std::string text = "stale";
  std::vector<std::string> labels = {"stale"};
  pid_t pid = 77;
  bool exists = true;
  std::vector<unsigned char> records = {1};
  size_t count = 3;
  EXPECT_EQ(LoadPLIST("d", &labels), ENOTSUP);
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(SubmitJobsPath("d"), ENOTSUP);
  EXPECT_EQ(StartJobs("d"), ENOTSUP);
  EXPECT_EQ(ReloadJob("d.plist"), ENOTSUP);
  // A null map is fine here, as the argument is never read.
  EXPECT_EQ(SubmitJobs("d", nullptr), ENOTSUP);
  EXPECT_EQ(launchd_PidFromName("com.quovane.agent", &pid), ENOTSUP);
  EXPECT_EQ(pid, 0);
  struct TextCall {
    const char* name;
    // Lambdas without captures convert to this plain pointer, so functions with different inputs
    // fit one table; each lambda fixes its own inputs.
    int (*call)(std::string*);
  } calls[] = {
      {"GetJobLabel", [](std::string* o) { return GetJobLabel("d", o); }},
      {"PluginsPathFromBundle", [](std::string* o) { return PluginsPathFromBundle("/b", "p", o); }},
      {"GetFolderPathFromBundle", [](std::string* o) { return GetFolderPathFromBundle(o); }},
      {"BundleExecutable", [](std::string* o) { return BundleExecutable("/b", o); }},
      {"GetCurrentLanguage", [](std::string* o) { return GetCurrentLanguage(o); }},
      {"GetUsedLanguage", [](std::string* o) { return GetUsedLanguage("/b", o); }},
      {"CFLang_ScannerResolution", [](std::string* o) { return CFLang_ScannerResolution(1, 2, o); }},
      {"StringFromPlist", [](std::string* o) { return StringFromPlist("d", "k", o); }},
      {"ImagePathFromDeviceRegPath",
       [](std::string* o) { return ImagePathFromDeviceRegPath("IOService:/IOResources/x", o); }},
  };
  for (const auto& c : calls) {
    // Set again for each row, since the previous call has emptied it.
    text = "stale";
    EXPECT_EQ(c.call(&text), ENOTSUP) << c.name;
    EXPECT_EQ(text, "") << c.name;
  }
  EXPECT_EQ(CreateAndSyncPListPath("/p.plist", &text, &exists), ENOTSUP);
  EXPECT_FALSE(exists);
  EXPECT_EQ(GetBSDProcessList(&records, &count, 0, 0), ENOTSUP);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace qx::common
