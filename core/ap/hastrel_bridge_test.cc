/*
 * Checks the bridge at two levels. BridgeTest loads a test double of the library from disk through
 * the real loader and steers it with DoubleControl, so entry point lookup, callbacks and
 * connection state are exercised together. BridgeFakeTest passes an in-memory FakeHastrelLib
 * instead, which can return a chosen status from a chosen call. Together they pin down which
 * statuses are folded into success and which reach the caller unchanged.
 */
#include "core/ap/hastrel_bridge.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/ap/fake_hastrel_lib.h"
#include "core/ap/testing/double_control.h"
#include "core/ap/testing/log_capture.h"

namespace tavro::ap {
namespace {

using testing::DoubleControl;

using testing::S;

// The cases sit on both sides of the sign bit: 0x7FFFFFFF is the largest value printed without
// extension, and 0x80000000 is the first that gains eight leading f digits.
TEST(StatusTextTest, SignExtendedLowerHex) {
  const struct {
    uint32_t status;
    const char* text;
  } cases[] = {
      {0, "0"},
      {0xC1000000, "ffffffffc1000000"},
      {0x41000001, "41000001"},
      {0xC000000D, "ffffffffc000000d"},
      {0xC4000669, "ffffffffc4000669"},
      {0x7FFFFFFF, "7fffffff"},
      {0x80000000, "ffffffff80000000"},
      {0x0000000A, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(S(c.status)), c.text) << std::hex << c.status;
}

// Each test gets its own fixture, with the double's control checked before the library is loaded.
// Members are destroyed in reverse order, so rec_ closes the library while ctl_ still exists; keep
// the declarations in this order.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctl_.ok());
    rec_ = GoHastrelLoad(testing::DoublePath());
    ASSERT_NE(rec_, nullptr);
  }
  DoubleControl ctl_;
  std::unique_ptr<HastrelLib> rec_;
};

TEST_F(BridgeTest, LoadFindsAllEntryPoints) {
  // The starting value 9 is neither 0 nor 1, so reading 1 afterwards proves that the call wrote
  // it.
  uint8_t reg = 9, run = 9;
  ctl_.set_driver(true, false);
  EXPECT_EQ(rec_->QueryDriver(&reg, &run), 0);  // reaches the double's FlQueryDriver
  EXPECT_EQ(reg, 1);
  EXPECT_EQ(ctl_.calls("FlQueryDriver"), 1);
  EXPECT_EQ(GoHastrelLoad(testing::DoubleNoQueryPath()), nullptr);  // lacks FlQueryDriver
  EXPECT_EQ(GoHastrelLoad("/nonexistent/libHastrel.dylib"), nullptr);
  GoHastrelUnload(rec_);
  EXPECT_EQ(rec_, nullptr);
  GoHastrelUnload(rec_);  // null: nothing happens
}

// The bridge calls on a null record must return without reaching the library, and the zero call
// count at the end confirms it for FlQueryDriver. That count also covers the last check, where the
// record is valid but an out-pointer is null.
TEST_F(BridgeTest, NullRecordCallsNothing) {
  {
    HastrelLib* r = nullptr;
    EXPECT_EQ(GoHastrelInit(r), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GoHastrelStart(r, 0, 1), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GoHastrelStop(r), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GoHastrelClose(r), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GoHastrelExcludePid(r, 5), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GoHastrelRemoveExcludePid(r, 5), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GoHastrelInvalidateCache(r), FL_STATUS_INVALID_PARAMETER);
    uint8_t reg = 0, run = 0;
    // The status query answers a null record with FL_STATUS_NO_LIBRARY, spelled here as its number
    // so that a changed constant is noticed. The other calls answer FL_STATUS_INVALID_PARAMETER.
    EXPECT_EQ(GoCheckDriverStatus(r, &reg, &run), S(0xC4000669));
  }
  uint8_t reg = 0;
  EXPECT_EQ(GoCheckDriverStatus(rec_.get(), &reg, nullptr), FL_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ctl_.calls("FlQueryDriver"), 0);
}

TEST_F(BridgeTest, InitRestartsDriverAndHandsOverCallbacks) {
  EXPECT_EQ(GoHastrelInit(rec_.get()), 0);
  EXPECT_EQ(ctl_.calls("FlStopDriver"), 1);  // running: stopped and loaded again
  EXPECT_EQ(ctl_.calls("FlStartDriver"), 1);
  // The double counts FlSetOpt separately for each option, keyed by the option in lower-case hex.
  // 1000100c is the restart callback and 10001012 the scan callback, so each must be handed over
  // exactly once.
  EXPECT_EQ(ctl_.calls("FlSetOpt:1000100c"), 1);
  EXPECT_EQ(ctl_.calls("FlSetOpt:10001012"), 1);
}

// Walks through the points where Init can end early, in the order the code reaches them:
// unregistered driver, failing query, failing restart, refused callbacks.
TEST_F(BridgeTest, InitFailures) {
  ctl_.set_driver(false, false);
  EXPECT_EQ(GoHastrelInit(rec_.get()), FL_STATUS_DRIVER_NOT_LOADED);
  EXPECT_EQ(StatusText(GoHastrelInit(rec_.get())), "ffffffffc1000000");

  // Clears the injected failures and driver state of the previous case. Without it the next case
  // would stop at an earlier step and report the wrong status.
  ctl_.reset();
  ctl_.fail("FlQueryDriver", S(0xC0000001));
  EXPECT_EQ(GoHastrelInit(rec_.get()), S(0xC0000001));

  ctl_.reset();
  ctl_.set_driver(true, false);
  ctl_.fail("FlStartDriver", S(0xC1000005));
  EXPECT_EQ(GoHastrelInit(rec_.get()), S(0xC1000005));

  // Callbacks are refused while the scanner is connected.
  ctl_.reset();
  // A start connects the scanner, so the Init that follows gets through the query and the restart
  // and fails only when it hands over the callbacks.
  ASSERT_EQ(GoHastrelStart(rec_.get(), 0, 1), 0);
  EXPECT_EQ(GoHastrelInit(rec_.get()), FL_STATUS_OPTION_REFUSED);
}

TEST_F(BridgeTest, StartExcludesOwnProcessEveryTime) {
  // A negative id shows the sign extension; a positive one would look the same with zero
  // extension.
  ASSERT_EQ(GoHastrelStart(rec_.get(), 12, -3), 0);
  EXPECT_TRUE(ctl_.connected());
  EXPECT_EQ(ctl_.threads(), 12u);
  // The id is sign-extended to pointer width.
  EXPECT_EQ(reinterpret_cast<intptr_t>(ctl_.context()), intptr_t{-3});
  EXPECT_TRUE(ctl_.excluded(static_cast<int32_t>(getpid())));
  // Already started: success, and the exclusion is sent again.
  EXPECT_EQ(GoHastrelStart(rec_.get(), 12, -3), 0);
  // Two starts give two exclusions, which shows that the already-started result does not return
  // before the exclusion is sent.
  EXPECT_EQ(ctl_.calls("FlSetOpt:2000700"), 2);

  // A failing exclusion is the start's result although the scanner runs.
  ctl_.fail("FlSetOpt:2000700", S(0xC0000022));
  EXPECT_EQ(GoHastrelStart(rec_.get(), 0, 1), S(0xC0000022));
  // The connection is still up after the failed start, so a caller that sees this error must still
  // stop the scanner.
  EXPECT_TRUE(ctl_.connected());
}

TEST_F(BridgeTest, AlreadyInStateResultsFoldToSuccess) {
  EXPECT_EQ(GoHastrelStop(rec_.get()), 0);             // scanner not started
  EXPECT_EQ(GoHastrelInvalidateCache(rec_.get()), 0);  // no connection
  ctl_.set_driver(true, false);
  // The double reports an unregistered or stopped driver before it applies this injected failure.
  // The same failure therefore stays hidden in the first two closes and shows only in the third,
  // where the driver is registered and running.
  ctl_.fail("FlStopDriver", S(0xC0000001));
  EXPECT_EQ(GoHastrelClose(rec_.get()), 0);  // registered, not running
  ctl_.set_driver(false, false);
  // Only not-running is folded by the close; a driver that is not registered remains an error.
  EXPECT_EQ(GoHastrelClose(rec_.get()), FL_STATUS_DRIVER_NOT_LOADED);
  ctl_.set_driver(true, true);
  EXPECT_EQ(GoHastrelClose(rec_.get()), S(0xC0000001));
}

TEST_F(BridgeTest, ProcessExclusionsAndCache) {
  // Excluding a pid needs a connection and says so, unlike cache invalidation, which treats the
  // same status as success.
  EXPECT_EQ(GoHastrelExcludePid(rec_.get(), 77), FL_STATUS_NO_CONNECTION);
  ASSERT_EQ(GoHastrelStart(rec_.get(), 0, 1), 0);
  EXPECT_EQ(GoHastrelExcludePid(rec_.get(), 77), 0);
  EXPECT_TRUE(ctl_.excluded(77));
  EXPECT_EQ(GoHastrelRemoveExcludePid(rec_.get(), 77), 0);
  EXPECT_FALSE(ctl_.excluded(77));
  // With the scanner connected, the failure is a real one and must not be folded.
  ctl_.fail("FlSetOpt:2010101", S(0xC0000010));
  EXPECT_EQ(GoHastrelInvalidateCache(rec_.get()), S(0xC0000010));
}

TEST_F(BridgeTest, DriverStatus) {
  uint8_t reg = 9, run = 9;
  ctl_.set_driver(true, false);
  EXPECT_EQ(GoCheckDriverStatus(rec_.get(), &reg, &run), 0);
  EXPECT_EQ(reg, 1);
  EXPECT_EQ(run, 0);
}

TEST_F(BridgeTest, UnregisteredContextAnswersAllowUncached) {
  // The start does not look at the registry, so it accepts an id that no source has. The request
  // then travels from the double through goApScanCallback, where the lookup finds nothing.
  ASSERT_EQ(GoHastrelStart(rec_.get(), 0, 0x7ffffff0), 0);
  EXPECT_EQ(ctl_.Request(1, "/x"), QX_SCAN_RESULT_ALLOW_UNCACHED);
  // The direct call uses a different unregistered id and compares with the plain number 13, which
  // ties the named verdict to its value.
  EXPECT_EQ(goApScanCallback(0, 1, const_cast<char*>("/x"), nullptr, 1, 0, 0, 0, 0,
                             reinterpret_cast<void*>(uintptr_t{0x7ffffff1})),
            13u);
}

TEST_F(BridgeTest, RestartCallbackLogsAndAllows) {
  testing::LogCapture cap;
  SetPackageLogger(cap.Logger());
  // The start is what gives the double the restart callback; without it there would be nothing for
  // restart() to call.
  ASSERT_EQ(GoHastrelStart(rec_.get(), 0, 1), 0);
  EXPECT_TRUE(ctl_.restart(0xE3FF8668u, 0x04000100u));
  // Takes the capturing logger out of the process-wide slot before cap goes out of scope, so that
  // later tests do not log into it.
  SetPackageLogger(log::Logger());
  auto lines = cap.Find("request_restart called from driver");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level(), "warn");
  // The fields are widened without sign and logged in decimal: 0xE3FF8668 becomes 3825174120
  // although its top bit is set, and 0x04000100 becomes 67109120.
  EXPECT_EQ(lines[0].Get("status"), "3825174120");
  EXPECT_EQ(lines[0].Get("flags"), "67109120");
  EXPECT_EQ(lines[0].Get("ret"), "true");
  // Without a package logger it still answers true.
  EXPECT_TRUE(goTimeoutCallback(1, 2, nullptr));
}

// Every failure a call can see, through the fake: which bridge call reports
// it as it comes and which folds it into success. The fake answers codes
// the real library never gives for that entry point (an informational
// status from FlSetOpt, an unknown code anywhere).
TEST(BridgeFakeTest, FailureCodesPerEntryPoint) {
  // Not a status the bridge knows, so it must come through every path unchanged.
  constexpr FLSTATUS kOdd = S(0xDEADBEEF);
  // The same option serves two cases: GoHastrelStart sends it for the agent's own pid and
  // GoHastrelExcludePid for a given one.
  const char* self_exclusion = "SetOpt:2000700";
  const struct {
    const char* name;
    const char* failing;  // call name in the fake
    FLSTATUS status;
    // A plain function pointer, so bridge calls that take only the library fit directly; those
    // with more arguments are wrapped in lambdas, which must stay without captures to convert.
    FLSTATUS (*call)(HastrelLib*);
    FLSTATUS want;
  } cases[] = {
      {"query fails init", "QueryDriver", kOdd, GoHastrelInit, kOdd},
      {"start driver fails init", "StartDriver", FL_STATUS_THREAD_START_FAILED, GoHastrelInit,
       FL_STATUS_THREAD_START_FAILED},
      {"driver already loaded is success", "StartDriver", FL_STATUS_DRIVER_ALREADY_LOADED,
       GoHastrelInit, FL_STATUS_SUCCESS},
      {"scan callback refused", "SetOpt:10001012", FL_STATUS_OPTION_REFUSED, GoHastrelInit,
       FL_STATUS_OPTION_REFUSED},
      {"restart callback status ignored", "SetOpt:1000100c", kOdd, GoHastrelInit,
       FL_STATUS_SUCCESS},
      {"informational from set-opt is not folded", "SetOpt:10001012",
       FL_STATUS_DRIVER_ALREADY_LOADED, GoHastrelInit, FL_STATUS_DRIVER_ALREADY_LOADED},
      {"scanner start fails", "StartScanner2", FL_STATUS_NOT_ROOT,
       [](HastrelLib* l) { return GoHastrelStart(l, 2, 7); }, FL_STATUS_NOT_ROOT},
      {"scanner already started", "StartScanner2", FL_STATUS_SCANNER_ALREADY_STARTED,
       [](HastrelLib* l) { return GoHastrelStart(l, 2, 7); }, FL_STATUS_SUCCESS},
      {"self exclusion fails start", self_exclusion, kOdd,
       [](HastrelLib* l) { return GoHastrelStart(l, 2, 7); }, kOdd},
      {"stop fails", "StopScanner", kOdd, GoHastrelStop, kOdd},
      {"stop of a stopped scanner", "StopScanner", FL_STATUS_SCANNER_NOT_STARTED, GoHastrelStop,
       FL_STATUS_SUCCESS},
      {"scanner-not-started from close is not folded", "StopDriver",
       FL_STATUS_SCANNER_NOT_STARTED, GoHastrelClose, FL_STATUS_SCANNER_NOT_STARTED},
      {"close of a stopped driver", "StopDriver", FL_STATUS_DRIVER_NOT_RUNNING, GoHastrelClose,
       FL_STATUS_SUCCESS},
      {"exclude fails", self_exclusion, FL_STATUS_NO_CONNECTION,
       [](HastrelLib* l) { return GoHastrelExcludePid(l, 5); }, FL_STATUS_NO_CONNECTION},
      {"remove exclusion fails", "SetOpt:2000701", kOdd,
       [](HastrelLib* l) { return GoHastrelRemoveExcludePid(l, 5); }, kOdd},
      {"cache without connection", "SetOpt:2010101", FL_STATUS_NO_CONNECTION,
       GoHastrelInvalidateCache, FL_STATUS_SUCCESS},
      {"cache fails", "SetOpt:2010101", FL_STATUS_DRIVER_NOT_PUBLISHED, GoHastrelInvalidateCache,
       FL_STATUS_DRIVER_NOT_PUBLISHED},
      {"driver status as it comes", "QueryDriver", FL_STATUS_NO_LIBRARY,
       [](HastrelLib* l) {
         uint8_t reg = 0, run = 0;
         return GoCheckDriverStatus(l, &reg, &run);
       },
       FL_STATUS_NO_LIBRARY},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps one injected status and one call list from leaking into the
    // next.
    FakeHastrelLib fake;
    fake.statuses[c.failing] = c.status;
    EXPECT_EQ(c.call(&fake), c.want) << c.name;
    // Guards the rows that expect success: if the bridge never made the failing call, the result
    // would also be success and the row would prove nothing.
    EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), c.failing), fake.calls.end())
        << c.name << ": the failing entry point was not called";
  }
}

TEST(BridgeFakeTest, UnregisteredDriverStopsInitBeforeRestart) {
  FakeHastrelLib fake;
  fake.registered = 0;
  EXPECT_EQ(GoHastrelInit(&fake), FL_STATUS_DRIVER_NOT_LOADED);
  // Comparing the whole list shows that neither the restart nor a callback option follows the
  // query.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"QueryDriver"});
}

}  // namespace
}  // namespace tavro::ap
