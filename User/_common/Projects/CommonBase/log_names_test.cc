/*
 * Checks the log name functions by composing names, comparing them with exact text and parsing
 * them back. Malformed names must give EINVAL, and the numeric helpers are probed on both sides of
 * their limits. Most checks run over tables whose rows hold the inputs and the expected result,
 * with the failing row printed where a message is attached.
 */
#include "User/_common/Projects/CommonBase/log_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace qx::common {
namespace {

// The rows cover an ordinary name, zeros without ".plist", and the largest 64-bit and 32-bit
// values with an empty tail, which leaves "_.plist" at the end. The fractions .5 and .25 are exact
// in binary, so the time survives the round trip.
TEST(LogNames, ComposeAndDecompose) {
  struct Case {
    std::string prefix;
    uint32_t a;
    std::string tail;
    uint64_t n;
    uint32_t b;
    double time;
    uint32_t c;
    bool plist;
    std::string name;
  } cases[] = {
      {"/logs/scan", 1, "log", 42, 2, 1.5, 3, true, "/logs/scan_ver1_42_1_500000_1_2_3_log.plist"},
      {"scan", 0, "t", 0, 0, 1700000000.25, 0, false, "scan_ver1_0_1700000000_250000_0_0_0_t"},
      {"x", 4294967295u, "", 18446744073709551615ull, 7, 0, 9, true,
       "x_ver1_18446744073709551615_0_000000_4294967295_7_9_.plist"},
  };
  for (const auto& c : cases) {
    std::string name = ComposeLogName(c.prefix, c.a, c.tail, c.n, c.b, c.time, c.c, c.plist);
    EXPECT_EQ(name, c.name);
    LogNameParts parts;
    // Asserted rather than expected, since the parts mean nothing when parsing fails.
    ASSERT_EQ(DecomposeLogName(name, &parts), 0) << name;
    EXPECT_EQ(parts.n, c.n);
    EXPECT_DOUBLE_EQ(parts.time, c.time);
    EXPECT_EQ(parts.a, c.a);
    EXPECT_EQ(parts.b, c.b);
    EXPECT_EQ(parts.c, c.c);
    EXPECT_EQ(parts.tail, c.tail);
  }
}

// The process locale must not change the decimal point the name carries.
TEST(LogNames, LocaleDoesNotChangeTheName) {
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the returned string.
  std::string saved = old ? old : "C";
  // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale installed";
  std::string name = ComposeLogName("p", 1, "t", 2, 3, 4.75, 5, false);
  // Restored before the check, so that later tests run under the original locale.
  setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(name, "p_ver1_2_4_750000_1_3_5_t");
}

TEST(LogNames, LongNamesAreCutAndNowIsDefault) {
  // The prefix alone exceeds the limit, so no numbers remain in this name and only its size is
  // checked. The default time is tested on a short name below.
  std::string name = ComposeLogName(std::string(300, 'p'), 1, "t", 2, 3, std::nullopt, 5, true);
  EXPECT_EQ(name.size(), 254u);
  LogNameParts parts;
  std::string now = ComposeLogName("p", 1, "t", 2, 3, std::nullopt, 5, false);
  ASSERT_EQ(DecomposeLogName(now, &parts), 0);
  // The tolerance allows for the time that passes between composing and this second clock reading.
  EXPECT_NEAR(parts.time, CurrentGMTTime(), 60.0);
}

TEST(LogNames, MalformedNames) {
  // In the last entry the "_5" belongs to the folder and is ignored, and "_0" cannot start the
  // numbers, so nothing is found. 99999999999 fails because it does not fit in 32 bits.
  const char* bad[] = {"",
                       "plain",
                       "p_ver1",
                       "p_ver1_1_2_3_4_5",          // no tail separator
                       "p_ver1_1_2_3_4_5_x",        // one number short
                       "p_ver1_1_2_1000000_4_5_6_t",  // microseconds out of range
                       "p_ver1_1_2_3_4_5_99999999999_t",
                       "p_ver1_a_2_3_4_5_6_t",
                       "/dir_5/p_0"};
  for (const char* name : bad) {
    LogNameParts parts;
    EXPECT_EQ(DecomposeLogName(name, &parts), EINVAL) << name;
  }
  // Without "_ver1" the numbers start after the first "_" and a digit 1-8
  // of the last path component.
  LogNameParts parts;
  // The "_1" of the folder and the "_0" of "0x" are passed over, so reading starts at "_3": n is
  // 3, the time 4.000001, then 1, 2, 3 and the tail.
  ASSERT_EQ(DecomposeLogName("/d_1/report_0x_3_4_000001_1_2_3_tail", &parts), 0);
  EXPECT_EQ(parts.n, 3u);
  EXPECT_EQ(parts.tail, "tail");
  size_t offset = 0;
  EXPECT_EQ(FirstNumberBegginningAfter_("/d_1/a_0_9_5x", &offset), 0);
  // The last component starts at 5; "_0" and "_9" do not qualify, which leaves the 5 at offset 11.
  EXPECT_EQ(offset, 11u);
  EXPECT_EQ(FirstNumberBegginningAfter_("/d_1/a_0_9", &offset), EINVAL);
}

TEST(LogNames, UpdateNames) {
  struct Case {
    int64_t n;
    int32_t a, b;
    // The second row has negative numbers and the largest 32-bit value.
    std::string name;
  } cases[] = {{7, 1, 2, "u_ver1_7_1_2.plist"}, {-7, -1, 2147483647, "u_ver1_-7_-1_2147483647.plist"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeUpdateLogName("u", c.n, c.a, c.b), c.name);
    UpdateLogNameParts parts;
    ASSERT_EQ(DecomposeUpdateLogName(c.name, &parts), 0);
    EXPECT_EQ(parts.n, c.n);
    EXPECT_EQ(parts.a, c.a);
    EXPECT_EQ(parts.b, c.b);
  }
  UpdateLogNameParts parts;
  // In order: no ".plist", one number short, no version tag, text after ".plist", and a number
  // beyond 32 bits.
  for (const char* bad : {"u_ver1_7_1_2", "u_ver1_7_1.plist", "u_7_1_2.plist", "u_ver1_7_1_2.plistx",
                          "u_ver1_7_1_3000000000.plist"})
    EXPECT_EQ(DecomposeUpdateLogName(bad, &parts), EINVAL) << bad;
}

TEST(LogNames, NumericHelpers) {
  // The limit 2^59 counts for both signs, and INT64_MIN has no positive counterpart in 64 signed
  // bits.
  struct Hexa {
    int64_t value;
    bool hexa;
  } hexa[] = {{0, false}, {(int64_t{1} << 59) - 1, false}, {int64_t{1} << 59, true},
              {-(int64_t{1} << 59), true}, {INT64_MIN, true}};
  for (const auto& h : hexa) EXPECT_EQ(ShowAsHexa(h.value), h.hexa) << h.value;
  // Each range is tested at its first and last code and at the neighbours just outside.
  struct Range {
    uint32_t code;
    bool any, debug, driver;
  } ranges[] = {{0, false, false, false},   {1, true, true, false},     {256, true, true, false},
                {257, true, true, true},    {512, true, true, true},    {513, true, false, false},
                {1024, true, false, false}, {1025, true, false, true},  {1536, true, false, true},
                {1537, false, false, false}};
  for (const auto& r : ranges) {
    EXPECT_EQ(IPCCommand(r.code), r.any) << r.code;
    EXPECT_EQ(IPCDebugCommand(r.code), r.debug) << r.code;
    EXPECT_EQ(IPCDriverCommand(r.code), r.driver) << r.code;
  }
  EXPECT_EQ(GetActiveUser(), 0u);
}

}  // namespace
}  // namespace qx::common
