/*
 * Tests the JSON form of package records in both directions: a filled record against a golden
 * file, an all-default record through a round trip, and ParsePackage alone on hand-written texts.
 * Sample() and testdata/package.json describe the same record, so a change to one needs the same
 * change in the other.
 */
#include "core/update/package.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"

namespace tavro::update {
namespace {

// Builds on the source directory fixed at compile time, so the tests do not depend on the working
// directory.
std::string Golden(const std::string& name) {
  return std::string(TAVRO_SOURCE_DIR) + "/core/update/testdata/" + name;
}

Package Sample() {
  Package p;
  p.id = "tavro-agent";
  p.type = "app";
  p.source = "file:///repo/tavro-agent-11.0.30.737.pkg";
  // The angle brackets, ampersand and quotes pin down how PackageJson escapes them, byte for byte,
  // against the golden file.
  p.location = "/Library/Tavro/<agent> & \"more\"";
  // The second argument is in nanoseconds: 250000000 is the .25 that must survive the round trip.
  p.timestamp = base::Time::FromUnix(1765929600, 250000000);  // 2025-12-17T00:00:00.25Z
  p.version.version = {11, 0, 30, 737};
  p.version.commit = "a1b2c3d";
  p.version.package = "TAVRO Personal";
  return p;
}

TEST(PackageTest, JsonFormMatchesGoldenAndReadsBack) {
  base::Result<std::string> golden = base::ReadFile(Golden("package.json"));
  ASSERT_TRUE(golden.ok()) << golden.error().Text();
  // Line breaks at the end of the golden file are dropped before comparing, because PackageJson
  // writes none.
  std::string want = *golden;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(PackageJson(Sample()), want);

  // Parses the golden text rather than fresh PackageJson output, so a mistake shared by writer and
  // reader cannot hide.
  base::Result<Package> back = ParsePackage(want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, Sample());
  EXPECT_EQ(back->version.LongVersion(), "11.0.30.737");
}

// Mixes letter case in both the outer and the nested keys, and adds an unknown key holding an
// object, which must be skipped whole.
TEST(PackageTest, KeysMatchWithoutRegardToCase) {
  base::Result<Package> p = ParsePackage(
      R"({"ID":"one","tYpE":"app","SOURCE":"s","location":"l","timestamp":"2026-01-02T03:04:05+02:00",)"
      R"("version":{"VERSION":[1,2,3,4],"commit":"c","PACKAGE":"n"},"Unknown":{"x":[1]}})");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->id, "one");
  EXPECT_EQ(p->type, "app");
  EXPECT_EQ(p->source, "s");
  EXPECT_EQ(p->location, "l");
  // 03:04:05 at offset +02:00 is 01:04:05 in UTC, the value expected here.
  EXPECT_EQ(p->timestamp.Unix(), base::Time::FromCivil(2026, 1, 2, 1, 4, 5).Unix());
  EXPECT_EQ(p->version.LongVersion(), "1.2.3.4");
  EXPECT_EQ(p->version.commit, "c");
  EXPECT_EQ(p->version.package, "n");
}

// Each row is one input. The number rows sit on both sides of the 64-bit limit:
// 18446744073709551615 is kept exactly, while one more is an error. The two year rows are in range
// as written and leave it only when their offset is applied.
TEST(PackageTest, DecodingCases) {
  struct Case {
    const char* name;
    const char* json;
    // This and want_version are null in the error rows, so they may be read only when err is null.
    const char* want_id;       // on success
    const char* want_version;  // on success
    // Compared as a prefix, so the row for a malformed time stamp can end at "field Timestamp: "
    // without fixing the time parser's own wording.
    const char* err;           // nullptr: success
  } cases[] = {
      {"empty object", "{}", "", "0.0.0.0", nullptr},
      {"the last of two keys that fold alike wins", R"({"id":"a","ID":"b"})", "b", "0.0.0.0", nullptr},
      {"null leaves a field as it was", R"({"Id":"a","id":null,"Version":null,"Timestamp":null})", "a",
       "0.0.0.0", nullptr},
      {"short version array", R"({"Version":{"Version":[7,8]}})", "", "7.8.0.0", nullptr},
      {"numbers past the fourth are dropped", R"({"Version":{"Version":[1,2,3,4,5]}})", "", "1.2.3.4",
       nullptr},
      {"largest numbers", R"({"Version":{"Version":[18446744073709551615,0,0,1]}})", "",
       "18446744073709551615.0.0.1", nullptr},
      {"long s folds to s", "{\"\xC5\xBF" "ource\":\"x\",\"Id\":\"y\"}", "y", "0.0.0.0", nullptr},
      {"white space around", " \n{\"Id\":\"w\"}\n ", "w", "0.0.0.0", nullptr},
      {"empty text", "", nullptr, nullptr, "package record: empty input"},
      {"blank text", "  \n", nullptr, nullptr, "package record: empty input"},
      {"not JSON", "pkg list: no repository", nullptr, nullptr, "package record: invalid JSON"},
      {"text after the object", R"({"Id":"a"} {"Id":"b"})", nullptr, nullptr, "package record: invalid JSON"},
      {"cut short", R"({"Id":"a")", nullptr, nullptr, "package record: invalid JSON"},
      {"array at the top", R"([{"Id":"a"}])", nullptr, nullptr, "package record: want object, got array"},
      {"null at the top", "null", nullptr, nullptr, "package record: want object, got null"},
      {"number id", R"({"Id":5})", nullptr, nullptr, "package record: field Id: want string, got number"},
      {"version not an object", R"({"Version":"1.2.3.4"})", nullptr, nullptr,
       "package record: field Version: want object, got string"},
      {"version numbers not an array", R"({"Version":{"Version":"1.2"}})", nullptr, nullptr,
       "package record: field Version.Version: want array, got string"},
      {"negative number", R"({"Version":{"Version":[1,-2]}})", nullptr, nullptr,
       "package record: field Version.Version: want unsigned integer, got number"},
      {"fraction", R"({"Version":{"Version":[1.5]}})", nullptr, nullptr,
       "package record: field Version.Version: want unsigned integer, got number"},
      {"number too large", R"({"Version":{"Version":[18446744073709551616]}})", nullptr, nullptr,
       "package record: field Version.Version: want unsigned integer, got number"},
      {"commit not a string", R"({"Version":{"Commit":true}})", nullptr, nullptr,
       "package record: field Version.Commit: want string, got boolean"},
      {"time stamp not RFC 3339", R"({"Timestamp":"2026-01-02 03:04:05"})", nullptr, nullptr,
       "package record: field Timestamp: "},
      {"time stamp past year 9999 in UTC", R"({"Timestamp":"9999-12-31T23:59:59-01:00"})", nullptr, nullptr,
       "package record: field Timestamp: year out of range"},
      {"time stamp before year 1 in UTC", R"({"Timestamp":"0001-01-01T00:00:00+01:00"})", nullptr, nullptr,
       "package record: field Timestamp: year out of range"},
      {"time stamp a number", R"({"Timestamp":1767323045})", nullptr, nullptr,
       "package record: field Timestamp: want string, got number"},
      {"bad UTF-8 in a string", "{\"Id\":\"\xff\"}", nullptr, nullptr, "package record: invalid JSON"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which would otherwise show the same source line for
    // every row.
    SCOPED_TRACE(c.name);
    base::Result<Package> p = ParsePackage(c.json);
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT, because the lines below read the record, which exists only on
      // success. A failure here ends the whole test, so later rows do not run.
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(p->id, c.want_id);
      EXPECT_EQ(p->version.LongVersion(), c.want_version);
    } else {
      ASSERT_FALSE(p.ok());
      // rfind with position 0 finds the text only at the very start, which makes this the prefix
      // check.
      EXPECT_EQ(p.error().Text().rfind(c.err, 0), 0u) << p.error().Text();
    }
  }
}

// Default fields are written out, not left off: empty strings as "" and the version as [0,0,0,0].
// The default time must also print with a year from 1 to 9999, or ParsePackage would refuse it.
TEST(PackageTest, ZeroRecordRoundTrips) {
  Package zero;
  base::Result<Package> back = ParsePackage(PackageJson(zero));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, zero);
}

}  // namespace
}  // namespace tavro::update
