/*
 * Pins the lookup tables and the option bit test to literal expectations, so a changed name, rank
 * or text shows up as a failure. Three tests walk a table of cases and also probe values without
 * an entry, to fix the fallbacks as well. The expectations don't stop a test when they fail, so
 * one run reports every wrong row.
 */
#include "core/scan/results.h"

#include <gtest/gtest.h>

namespace tavro::scan {
namespace {

TEST(ResultsTest, StatusNames) {
  // 7 and 9 are gaps between named values and must stay "unknown"; giving either a name means
  // changing its row here.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "failed"},          {1, "clean"},        {2, "disinfected"}, {3, "infected"},
      {4, "suspicious"},      {5, "deleted"},      {6, "moved"},       {7, "unknown"},
      {8, "updfailed"},       {9, "unknown"},      {10, "pwdprotected"},
      {0x40000000, "rebootneeded"},
      {static_cast<int32_t>(0x80001000u), "flagupdfailed"},
      // Zero-extended, the same bits are no status of the engine.
      {int64_t{0x80001000}, "unknown"},
  };
  for (auto& [v, name] : cases) EXPECT_EQ(StatusType{v}.String(), name) << v;
}

TEST(ResultsTest, ThreatTypes) {
  struct Case {
    int64_t v;
    const char* name;
    int32_t severity, category;
  } cases[] = {
      {-1, "Unknown", 0, 17},
      {0, "Virus.Generic", 1, 34},
      {1, "Spyware", 2, 36},
      {2, "Adware", 4, 1},
      {3, "Misc (Spam)", 0, 17},
      {4, "Rootkit", 2, 23},
      {5, "Dialer", 2, 7},
      {6, "Potentially Unwanted Program", 5, 14},
      {7, "Misc (Archbomb)", 0, 17},
      {8, "Unknown", 0, 0},
      {-2, "Unknown", 0, 0},
  };
  // 8 and -2 lie just outside the known range on either side. The row for -1 has the same name and
  // severity as those two, so only its category, 17 against 0, shows that it was really found.
  for (auto& c : cases) {
    ThreatType t{c.v};
    EXPECT_EQ(t.String(), c.name) << c.v;
    EXPECT_EQ(t.Severity(), c.severity) << c.v;
    EXPECT_EQ(t.Category(), c.category) << c.v;
  }
}

TEST(ResultsTest, CodeTexts) {
  // Codes are written unsigned for reading and cast to the signed parameter type at the call. The
  // last four rows have no text: 0xC0000014 is -1073741824 + 20, so "-1073741804" is expected.
  // Texts are compared character by character, so a wording change has to be made both here and in
  // the lookup table.
  const std::pair<uint32_t, const char*> cases[] = {
      {0xC0000000, "failed"},          {0xC0000001, "file open"},
      {0xC0000002, "file create"},     {0xC0000003, "file seek"},
      {0xC0000004, "file remove"},     {0xC0000005, "file copy"},
      {0xC0000006, "file rename"},     {0xC0000007, "file move"},
      {0xC000000B, "dir find"},        {0xC000000F, "function init"},
      {0xC0000010, "no memory"},       {0xC0000011, "path error"},
      {0xC0000012, "invalid handle"},  {0xC0000013, "disinfect"},
      {0xC0000015, "not supported"},   {0xC0000017, "param 2"},
      {0xC0000018, "param 3"},         {0xC0000019, "param 4"},
      {0xC000001A, "param 5"},         {0xC000001B, "file read"},
      {0xC000001C, "utf conversion"},  {0xC000001D, "path access"},
      {0xC000001E, "tmp path"},        {0xC000001F, "plugin"},
      {0xC0000020, "file write"},      {0xC0001002, "dbinfo unavailable"},
      {0xC0001003, "loading engine"},  {0xC0001004, "allocating engine"},
      {0xC0001005, "shmem mapping"},   {0xC0001006, "file information"},
      {0xC0001007, "init required"},   {0xC0001008, "invalid argument"},
      {0xC0001009, "busy"},            {0xC000100A, "could not set priority"},
      {0xC000100B, "not update instance"}, {0xC000100C, "could not initilize"},
      {0, "0"},                        {0xC0000014, "-1073741804"},
      {0xC0000008, "-1073741816"},     {5, "5"},
  };
  for (auto& [code, text] : cases) {
    EXPECT_EQ(ShimErrorString(static_cast<int32_t>(code)), text) << std::hex << code;
  }
}

TEST(ResultsTest, OptionFlag) {
  // 0x0c is binary 1100 and lacks bit 0x02, while 0x0e is 1110 and has it; the result is 1, not
  // the masked value 2.
  EXPECT_EQ(GetOptionFlag(0x0c, 0x02), 0);
  EXPECT_EQ(GetOptionFlag(0x0e, 0x02), 1);
  EXPECT_EQ(GetOptionFlag(0, 0xff), 0);
}

}  // namespace
}  // namespace tavro::scan
