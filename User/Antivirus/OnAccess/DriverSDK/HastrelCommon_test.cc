/*
 * Checks the conversion tables, verdict mapping, scan flags, option word and settings parsing with
 * tables of inputs and expected results. Each loop prints the failing input, and EXPECT lets the
 * remaining rows run, so one pass shows all broken entries. Several expectations are bare numbers,
 * which makes a changed constant fail here as well as a changed branch.
 */
#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "Kernel/kpi/kern_types.h"

namespace qx::hastrel {
namespace {

// Rows pair an input with its strict and weak results. The two differ in just two rows, exclusive
// access and not attached, where the weak form gives 0.
TEST(HastrelStatus, ConversionTables) {
  struct Case {
    IOReturn in;
    FLSTATUS out;
    FLSTATUS weak;
  } cases[] = {
      {0, 0, 0},
      {QX_RETURN_CLASS_NOT_FOUND, FL_STATUS_DRIVER_NOT_LOADED, FL_STATUS_DRIVER_NOT_LOADED},
      {QX_RETURN_NO_SERVICE, FL_STATUS_DRIVER_NOT_PUBLISHED, FL_STATUS_DRIVER_NOT_PUBLISHED},
      {kpi::kIOReturnNoDevice, FL_STATUS_DRIVER_NOT_PUBLISHED, FL_STATUS_DRIVER_NOT_PUBLISHED},
      {kpi::kIOReturnNoMemory, FL_STATUS_NO_MEMORY, FL_STATUS_NO_MEMORY},
      {kpi::kIOReturnNoResources, FL_STATUS_NO_MEMORY, FL_STATUS_NO_MEMORY},
      {kpi::kIOReturnNotPrivileged, FL_STATUS_NOT_ROOT, FL_STATUS_NOT_ROOT},
      {kpi::kIOReturnExclusiveAccess, FL_STATUS_NOT_ROOT, 0},
      {kpi::kIOReturnNotAttached, FL_STATUS_FAILURE, 0},
      {kpi::kIOReturnBadArgument, FL_STATUS_INVALID_PARAMETER, FL_STATUS_INVALID_PARAMETER},
      {kpi::kIOReturnError, FL_STATUS_FAILURE, FL_STATUS_FAILURE},
      {1, FL_STATUS_FAILURE, FL_STATUS_FAILURE},  // a load tool's exit status
  };
  for (const auto& c : cases) {
    // Printed in hexadecimal because the library's own codes, such as 0xE3FF8777, are negative as
    // int32_t and hard to recognise in decimal.
    EXPECT_EQ(kern_return_tToFLSTATUS(c.in), c.out) << std::hex << c.in;
    EXPECT_EQ(kern_return_tToFLSTATUS_Weak(c.in), c.weak) << std::hex << c.in;
  }
  struct ErrnoCase {
    int in;
    FLSTATUS out;
  } errnos[] = {{0, 0},
                {ENOENT, FL_STATUS_FILE_NOT_FOUND},
                {ENOMEM, FL_STATUS_NO_MEMORY},
                {EACCES, FL_STATUS_NOT_ROOT},
                {EINVAL, FL_STATUS_INVALID_PARAMETER},
                {EIO, FL_STATUS_FAILURE}};
  // EIO has no case in the switch and stands for the default branch.
  for (const auto& c : errnos) EXPECT_EQ(errnoToFLSTATUS(c.in), c.out) << c.in;
  struct OsCase {
    int32_t in;
    FLSTATUS out;
  } oss[] = {{0, 0},
             {-50, FL_STATUS_INVALID_PARAMETER},
             {-2551, FL_STATUS_INVALID_PARAMETER},
             {-620, FL_STATUS_NO_MEMORY},
             {-43, FL_STATUS_FILE_NOT_FOUND},
             {-1, FL_STATUS_FAILURE}};
  for (const auto& c : oss) EXPECT_EQ(OSStatusToFLSTATUS(c.in), c.out) << c.in;
  // EPERM is here to show that it is not treated like EACCES: it gives the general error. ENOENT
  // does too, although errnoToFLSTATUS knows it.
  struct ToKernCase {
    int in;
    IOReturn out;
  } to_kern[] = {{0, 0},
                 {ENOMEM, kpi::kIOReturnNoMemory},
                 {EACCES, kpi::kIOReturnNotPrivileged},
                 {EINVAL, kpi::kIOReturnBadArgument},
                 {EPERM, kpi::kIOReturnError},
                 {ENOENT, kpi::kIOReturnError}};
  for (const auto& c : to_kern) EXPECT_EQ(Int_errnoTokern_return_t(c.in), c.out) << c.in;
}

// Covers the codes 0 to 14 without a gap, plus the largest value, so a case added or removed in
// that range shows up. The verdicts are written as numbers to pin the bits themselves.
TEST(HastrelVerdicts, ResultCodeToVerdict) {
  struct Case {
    uint32_t code;
    uint32_t verdict;
  } cases[] = {{2, 0x40},  {6, 0x80},  {10, 0x400}, {11, 0x80}, {13, 0x200}, {0, 0x20},
               {1, 0x20},  {3, 0x20},  {4, 0x20},   {5, 0x20},  {7, 0x20},   {8, 0x20},
               {9, 0x20},  {12, 0x20}, {14, 0x20},  {0xFFFFFFFFu, 0x20}};
  for (const auto& c : cases) EXPECT_EQ(VerdictForResult(c.code), c.verdict) << c.code;
}

// The first six rows set flag 0x1 and so test action as an operation number; the rows after them
// test it as an access mask. Most flag rows use action 0x4, which is outside the read mask 0xA8A,
// so that the expected value shows the effect of the flag alone.
TEST(HastrelVerdicts, ScanFlagsAndDispatch) {
  struct Case {
    uint64_t flags;
    uint32_t action;
    uint32_t scan_flags;
    bool dispatch;
  } cases[] = {
      {0x1, 2, 0, true},                      // close
      {0x1, 3, FL_SCAN_READ, true},           // rename
      {0x1, 4, 0, true},                      // exchange
      {0x1, 5, 0, true},                      // link
      {0x1, 6, FL_SCAN_READ, true},           // exec
      {0x1, 1, FL_SCAN_READ, true},           // open
      {0x0, 0x4, 0, true},                    // write data only
      {0x0, 0x8, FL_SCAN_READ, true},         // execute
      {0x0, 0x2, FL_SCAN_READ, true},         // read data
      {0x0, 0x200, FL_SCAN_EXTATTR | FL_SCAN_READ, true},
      {0x0, 0x400, FL_SCAN_EXTATTR, true},
      {0x80, 0x4, FL_SCAN_ADS, true},
      {0x100, 0x4, FL_SCAN_NETWORK, true},
      {0x200, 0x4, FL_SCAN_NETWORK_IMAGE, true},
      {0x4, 0x4, FL_SCAN_NO_REPLY, false},    // no wait: neither scanned nor answered
      {0x24, 0x4, FL_SCAN_NO_REPLY, true},    // no wait, no reply: scanned only
      {0x20, 0x4, 0, true},
  };
  for (const auto& c : cases) {
    // Zeroed first; both functions look at flags and action only, so the other fields need no
    // values.
    VnodeWatcherData_3_ r{};
    r.flags = c.flags;
    r.action = c.action;
    EXPECT_EQ(ScanFlagsFor(r), c.scan_flags) << std::hex << c.flags << " " << c.action;
    EXPECT_EQ(ShouldDispatch(r), c.dispatch) << std::hex << c.flags;
  }
}

TEST(HastrelOptions, OptionWord) {
  // The low 16 bits of the flag word are replaced by the protocol version, 0x30: 0x30004 keeps
  // 0x30000 and becomes 0x30030.
  EXPECT_EQ(OptionWordFor(kLibInitialFlags), 0x30030u);
  // With no high bits set, just the version is left, 0x30 or 48.
  EXPECT_EQ(OptionWordFor(0x7), 48u);
  // Bits above the low half pass through unchanged, even ones that the initial flags lack.
  EXPECT_EQ(OptionWordFor(0x1B0007), 0x1B0030u);
}

}  // namespace
}  // namespace qx::hastrel

#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"

namespace qx::hastrel {
namespace {

// The two keys map to separate bits, 0x80000 and 0x100000, and together give 0x180000. A true
// element or a non-zero integer switches a key on; a string does not, even "1". Text that is no
// plist, or whose root is an array, gives 0 instead of an error.
TEST(HastrelSettings, PlistKeysToFlagBits) {
  // Wraps the body in a dict root, so the rows that need another root or broken text spell out the
  // whole input.
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  struct Case {
    std::string text;
    uint32_t bits;
  } cases[] = {
      {plist(""), 0},
      {plist("<key>Exclude child processes</key><string>1</string>"), 0},
      {plist("<key>Exclude child processes</key><integer>2</integer>"), 0x80000},
      {plist("<key>No reply for child processes</key><true/>"), 0x100000},
      {plist("<key>Exclude child processes</key><true/><key>No reply for child processes</key><integer>1</integer>"),
       0x180000},
      {plist("<key>Exclude child processes</key><false/>"), 0},
      {"<plist><array><true/></array></plist>", 0},
      {"not a plist", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsBits(c.text), c.bits) << c.text;
}

}  // namespace
}  // namespace qx::hastrel
