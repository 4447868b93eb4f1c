/*
 * Exercises Sdk against a test double of the library that is loaded from a real path, so opening,
 * symbol lookup and error texts go through the production code. The fixture clears state that
 * outlives one test, namely the environment variable, the once-per-process announcement and the
 * package logger. A test then sets the double's state or failures through ctl_, calls the Sdk, and
 * checks its result, the double's counters and the lines in cap_. Tests that need a working source
 * must run as root.
 */
#include "core/ap/sdk.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ap/registry.h"
#include "core/ap/sdk_notification_source.h"
#include "core/ap/testing/double_control.h"
#include "core/ap/testing/log_capture.h"
#include "core/ap/testing/root.h"

namespace tavro::ap {
namespace {

using testing::DoubleControl;

using testing::S;

// The marker keeps an unset variable apart from one set to an empty string, and a std::string must
// not be built from a null pointer.
std::string EnvOrNone() {
  const char* v = getenv("QXEPSEC_DYLIB_PATH");
  return v ? v : "<unset>";
}

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctl_.ok());
    // The first announced path sticks for the whole process, so without this reset and the
    // unsetenv a test would see the path of an earlier one.
    testing::ResetEpSecAnnouncement();
    unsetenv("QXEPSEC_DYLIB_PATH");
    SetPackageLogger(cap_.Logger());
  }
  // TearDown runs before the fixture's members are destroyed, so the package logger is replaced
  // while cap_ still exists.
  void TearDown() override { SetPackageLogger(log::Logger()); }

  // Records a failure and returns null when the Sdk cannot be made. It uses EXPECT because the
  // ASSERT macros return without a value and so need a void function.
  std::unique_ptr<Sdk> NewDoubleSdk(int64_t threads = 0) {
    auto sdk = Sdk::New(testing::DoublePath(), threads, cap_.Logger());
    EXPECT_TRUE(sdk.ok()) << sdk.error().Text();
    return sdk.ok() ? std::move(sdk.value()) : nullptr;
  }

  DoubleControl ctl_;
  testing::LogCapture cap_;
};

TEST(EpSecLibPathTest, Derivation) {
  // The file name is replaced and the directory is cleaned: in the third case "av/.." cancels out
  // and "//" becomes one slash, which leaves /opt/x. A bare name stays bare and gains no "./".
  const struct {
    const char* lib;
    const char* want;
  } cases[] = {
      {"/opt/av/libHastrel.dylib", "/opt/av/libVarrowin.dylib"},
      {"libHastrel.dylib", "libVarrowin.dylib"},
      {"/opt/av/../x//libHastrel.dylib", "/opt/x/libVarrowin.dylib"},
      {"rel/dir/libHastrel.dylib", "rel/dir/libVarrowin.dylib"},
      {"/libHastrel.dylib", "/libVarrowin.dylib"},
  };
  for (const auto& c : cases) EXPECT_EQ(EpSecLibPath(c.lib), c.want) << c.lib;
}

TEST_F(SdkTest, ThreadsOutOfRange) {
  // 21 is one above the highest accepted count. The low 32 bits of 1 << 40 are zero, so a check
  // made after narrowing would take it for 0, which is accepted.
  for (int64_t threads : {int64_t{21}, int64_t{-1}, int64_t{1} << 40}) {
    auto sdk = Sdk::New(testing::DoublePath(), threads, cap_.Logger());
    ASSERT_FALSE(sdk.ok()) << threads;
    EXPECT_EQ(sdk.error().Text(), "invalid number of threads");
    EXPECT_EQ(sdk.error(), ErrInvalidThreads());
  }
  // The range check comes before the announcement, so a refused count leaves the environment
  // untouched.
  EXPECT_EQ(EnvOrNone(), "<unset>");
  EXPECT_TRUE(cap_.Lines().empty());  // nothing logged, nothing loaded
}

TEST_F(SdkTest, ThreadsInRangeAndAnnouncement) {
  auto sdk = NewDoubleSdk(0);
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(EnvOrNone(), std::string(TAVRO_LIB_DIR) + "/libVarrowin.dylib");
  auto lines = cap_.Lines();
  // The order matters: the path is announced before the library is loaded.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Msg(), "ep sec lib path");
  EXPECT_EQ(lines[0].Level(), "debug");
  EXPECT_EQ(lines[0].Get("path"), std::string(TAVRO_LIB_DIR) + "/libVarrowin.dylib");
  EXPECT_EQ(lines[1].Msg(), "loading ap library");
  EXPECT_EQ(lines[1].Get("path"), testing::DoublePath());
  // 20 is the upper bound, as 0 above is the lower one. The first Sdk is still held here, so two
  // can exist together.
  EXPECT_NE(NewDoubleSdk(20), nullptr);
}

TEST_F(SdkTest, AnnouncedOncePerProcess) {
  EXPECT_EQ(AnnounceEpSecLib("/first/libHastrel.dylib"), "/first/libVarrowin.dylib");
  // The second call gets the first path back, and the Sdk made next, from yet another directory,
  // does not change the variable either.
  EXPECT_EQ(AnnounceEpSecLib("/second/libHastrel.dylib"), "/first/libVarrowin.dylib");
  auto sdk = NewDoubleSdk();
  EXPECT_EQ(EnvOrNone(), "/first/libVarrowin.dylib");
}

TEST_F(SdkTest, EmptyLibraryMeansBareName) {
  auto sdk = Sdk::New("", 0, cap_.Logger());
  ASSERT_FALSE(sdk.ok());
  EXPECT_EQ(sdk.error().Text(), "failed to load ap library");
  // The variable is set before loading is tried, so it stays set although the load fails.
  EXPECT_EQ(EnvOrNone(), "libVarrowin.dylib");
  auto failed = cap_.Find("failed to load ap lib");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Level(), "error");
  EXPECT_EQ(failed[0].Get("path"), "libHastrel.dylib");
}

TEST_F(SdkTest, LibraryWithoutQueryDriver) {
  auto sdk = Sdk::New(testing::DoubleNoQueryPath(), 0, cap_.Logger());
  ASSERT_FALSE(sdk.ok());
  // A library that opens but lacks FlQueryDriver gives the same error as one that cannot be
  // opened.
  EXPECT_EQ(sdk.error(), ErrLoadLibrary());
  EXPECT_EQ(EnvOrNone(), std::string(TAVRO_LIB_DIR) + "/libVarrowin.dylib");
}

TEST_F(SdkTest, NewSourceNeedsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges for the check";
  auto sdk = NewDoubleSdk();
  ASSERT_EQ(seteuid(65534), 0);
  auto src = sdk->NewSource();
  // Root is restored before the result is checked, because a failing ASSERT leaves the test at
  // once and would leave later tests without privileges.
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().Text(), "insufficient privileges");
  EXPECT_EQ(ctl_.calls("FlQueryDriver"), 0);  // the library was not called
}

TEST_F(SdkTest, NewSourceInitFailure) {
  TAVRO_REQUIRE_ROOT();
  auto sdk = NewDoubleSdk();
  ctl_.set_driver(false, false);
  auto src = sdk->NewSource();
  ASSERT_FALSE(src.ok());
  // The 32-bit status c1000000 is printed sign-extended to 64 bits, hence the leading ffffffff.
  EXPECT_EQ(src.error().Text(), "init failed (ffffffffc1000000)");
}

TEST_F(SdkTest, NewSourceRegistersWithFreshIds) {
  TAVRO_REQUIRE_ROOT();
  auto sdk = NewDoubleSdk();
  auto a = sdk->NewSource();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = sdk->NewSource();
  ASSERT_TRUE(b.ok());
  // Ids are handed out in sequence, so this holds as long as nothing else registers an instance
  // between the two calls.
  EXPECT_EQ(b.value()->id(), a.value()->id() + 1);
  EXPECT_EQ(ShimLookupInstance(a.value()->id()), a.value());
  EXPECT_FALSE(a.value()->Close());
  EXPECT_FALSE(b.value()->Close());
  // Close takes the instance out of the registry, so a late callback with the old id finds
  // nothing.
  EXPECT_EQ(ShimLookupInstance(a.value()->id()), nullptr);
}

TEST_F(SdkTest, WrapperErrors) {
  auto sdk = NewDoubleSdk();
  ctl_.set_driver(false, false);
  EXPECT_EQ(sdk->Reinit().Text(), "reinit failed (ffffffffc1000000)");
  ctl_.reset();
  EXPECT_TRUE(sdk->Reinit().ok());
  EXPECT_TRUE(sdk->InvalidateCache().ok());  // no connection: nothing to flush

  // The double refuses driver options with FL_STATUS_NO_CONNECTION until the scanner is started,
  // so the failures injected below need a connection to show up.
  ASSERT_EQ(GoHastrelStart(sdk->lib(), 0, 1), 0);
  ctl_.fail("FlSetOpt:2010101", S(0xC0000010));
  EXPECT_EQ(sdk->InvalidateCache().Text(), "failed (ffffffffc0000010)");

  auto done = sdk->ExcludePid(4242);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value());
  EXPECT_TRUE(ctl_.excluded(4242));
  // An invalid parameter is reported as "not done" without an error, while the other status
  // injected below comes back as an error.
  ctl_.fail("FlSetOpt:2000700", FL_STATUS_INVALID_PARAMETER);
  done = sdk->ExcludePid(4242);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done.value());
  ctl_.fail("FlSetOpt:2000701", S(0xC0000001));
  done = sdk->RemoveExcludePid(4242);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().Text(), "failed (ffffffffc0000001)");

  // The pid is cut to 32 bits.
  ctl_.reset();
  // The reset also dropped the connection, so the scanner is started again before the exclusion.
  // Of 4294967395 the low 32 bits are 99.
  ASSERT_EQ(GoHastrelStart(sdk->lib(), 0, 1), 0);
  ASSERT_TRUE(sdk->ExcludePid((int64_t{1} << 32) + 99).ok());
  EXPECT_TRUE(ctl_.excluded(99));

  // Without a library record: not done, no error.
  sdk->Close();
  sdk->Close();
  done = sdk->ExcludePid(1);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done.value());
}

}  // namespace
}  // namespace tavro::ap
