/*
 * Checks the text form of the sync state and of update.txt, and then their use on disk. The
 * SyncStateFormTest and DefStateTest cases work on strings, with one golden file for the encoded
 * form. The SyncStateTest cases run LoadSyncState and FlushSyncState under a temporary directory
 * that each test gets afresh. An error value converts to true on failure, so ASSERT_FALSE on a
 * returned error means that the call succeeded.
 */
#include "core/update/sync_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

using base::testing::ReadFile;
using base::testing::WriteFile;

// The members are initialised in the order declared, so tmp_ must stay first: dir_ and loc_ are
// built from its path. loc_ is only a name at this point, which lets a test begin without the
// location.
class SyncStateTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"syncstate"};
  std::string dir_ = tmp_.path();
  std::string loc_ = dir_ + "/defs";
};

TEST(SyncStateFormTest, GoldenFile) {
  SyncState s;
  s.def = {"1.2.3", base::Time::FromUnix(60)};
  s.current = "dbb";
  s.next = "dba";
  // Compared byte for byte, so a change of key order, quoting or time format needs a new golden
  // file. FlushReplacesTheFileWhole compares against the same one.
  EXPECT_EQ(EncodeSyncState(s), ReadFile(std::string(TAVRO_SOURCE_DIR) + "/core/update/testdata/sync"));
  // Quoting of an odd version text is TOML's.
  s.def.Version = "a\"b\\c";
  SyncState back;
  // The version is not compared, because decoding checks only the type of defver. What counts is
  // that the quote and the backslash leave text that still parses.
  ASSERT_FALSE(DecodeSyncState(EncodeSyncState(s), &back));
  EXPECT_EQ(back.current, "dbb");
}

TEST(SyncStateFormTest, Decode) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string current, next;
  };
  // An absent key keeps its default, which decides several rows. With only current = "dbb" given,
  // next stays "dbb", so both name one folder and the state is refused. An empty string is a value
  // and not an absent key, so it is refused as well.
  const std::vector<Case> cases = {
      {"", "", "dba", "dbb"},
      {"current = \"dbb\"\nnext = \"dba\"\n", "", "dbb", "dba"},
      {"defver = \"x\"\ntimestamp = 2020-01-02T03:04:05Z\ncurrent = \"dba\"\nother = 1\n", "", "dba", "dbb"},
      {"current = \"dbb\"\n", "invalid path in sync state. current 'dbb', next 'dbb'", "", ""},
      {"current = \"\"\n", "invalid path in sync state. current '', next 'dbb'", "", ""},
      {"current = \"../../etc\"\nnext = \"dbb\"\n",
       "invalid path in sync state. current '../../etc', next 'dbb'", "", ""},
      {"current = \"dba\"\nnext = \"/tmp\"\n", "invalid path in sync state. current 'dba', next '/tmp'", "", ""},
      {"current = \"dbc\"\nnext = \"dba\"\n", "invalid path in sync state. current 'dbc', next 'dba'", "", ""},
      {"current = 1\n", "toml: line 1: key current has the wrong type", "", ""},
      {"defver = 2\n", "toml: line 1: key defver has the wrong type", "", ""},
      {"\ntimestamp = \"yesterday\"\n", "toml: line 2: key timestamp has the wrong type", "", ""},
  };
  for (const Case& c : cases) {
    SyncState s;
    base::Error err = DecodeSyncState(c.text, &s);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(s.current, c.current) << c.text;
      EXPECT_EQ(s.next, c.next) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Text(), c.error) << c.text;
    }
  }
  // Text that is no TOML, including what the TOML library itself cannot
  // cope with, is an error naming the line.
  for (const char* text : {"current = \"dba", "current = \"dba\" \xc2\xa1", "[?]\ncurrent = \"dbb\"",
                           "\ncurrent = \"dba\"\xe3\x80\x81", "timestamp = 1970-01-01Te:00\n"}) {
    SCOPED_TRACE(text);
    SyncState s;
    base::Error err = DecodeSyncState(text, &s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("toml: ")) << err.Text();
    // The "[?]" text carries current = "dbb" after its bad line, so this would fail if part of a
    // broken text were applied to the state.
    EXPECT_EQ(s.current, "dba");
  }
}

TEST(DefStateTest, Parse) {
  struct Case {
    std::string text;
    std::string version;  // empty: "failed to parse update file"
    int64_t time;
  };
  // A later valid line replaces an earlier one, so the third row gives "2" and 6, while an
  // unreadable later time leaves the 5 before it in place. The space after "Version:" is required,
  // but the one after "Update time GMT:" is not. The largest 64-bit integer is refused as a time.
  const std::vector<Case> cases = {
      {"Version: 1.2.3\nUpdate time GMT: 60\n", "1.2.3", 60},
      {"Update time GMT:60\nVersion:   7.0  \n", "7.0", 60},
      {"Version: 1\nUpdate time GMT: 5\nVersion: 2\nUpdate time GMT: 6", "2", 6},
      {"Version: 1\nUpdate time GMT: 5\nUpdate time GMT: soon\n", "1", 5},
      {"Version: 1\nUpdate time GMT: soon\n", "", 0},
      {"Version:1.2\nUpdate time GMT: 5\n", "", 0},
      {"Version: \nUpdate time GMT: 5\n", "", 0},
      {"Version: 1\nUpdate time GMT: 9223372036854775807\n", "", 0},
      {"Version: 1\n", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    base::Result<DefState> r = ParseDefState(c.text);
    if (c.version.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), "failed to parse update file");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->Version, c.version);
      EXPECT_EQ(r->Timestamp.Unix(), c.time);
    }
  }
  EXPECT_EQ(ParseDefState("Version: 1.2.3\nUpdate time GMT: 60\n")->Timestamp.Rfc3339(), "1970-01-01T00:01:00Z");
}

TEST_F(SyncStateTest, LoadWithoutStateFile) {
  auto s = LoadSyncState(loc_);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->current, "dba");
  EXPECT_EQ(s->next, "dbb");
  // The folder "dba" does not exist here either, yet without a state file that is not reported as
  // an error.
  EXPECT_FALSE(s->def_error);
  EXPECT_TRUE(fs::is_directory(loc_));

  // Only the last path level is created, so a missing "a" makes the load fail.
  auto missing_parent = LoadSyncState(dir_ + "/a/b");
  ASSERT_FALSE(missing_parent.ok());
  EXPECT_EQ(missing_parent.error().Text(), "mkdir " + dir_ + "/a/b: no such file or directory");

  WriteFile(dir_ + "/file", "x");
  EXPECT_EQ(LoadSyncState(dir_ + "/file").error().Text(), "location not a directory");
}

TEST_F(SyncStateTest, LoadReadsTheCurrentFolder) {
  WriteFile(loc_ + "/.sync", "current = \"dbb\"\nnext = \"dba\"\n");
  auto s = LoadSyncState(loc_);
  ASSERT_TRUE(s.ok());
  // A current folder without update.txt does not fail the load: the result is ok and the reason is
  // carried in def_error.
  EXPECT_EQ(s->def_error.Text(), "stat " + loc_ + "/dbb/Plugins/update.txt: no such file or directory");

  WriteFile(loc_ + "/dbb/Plugins/update.txt", "Version: 3.1\nUpdate time GMT: 1700000000\n");
  // The state file is unchanged, so the second load differs only through the new update.txt in
  // "dbb".
  s = LoadSyncState(loc_);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->def_error);
  EXPECT_EQ(s->def.Version, "3.1");
  EXPECT_EQ(s->def.Timestamp.Unix(), 1700000000);
}

TEST_F(SyncStateTest, ForeignFolderNamesAreRefusedBeforeAnythingIsRead) {
  // A state naming a folder outside the location must not make the agent
  // read (or later load or delete) it.
  WriteFile(dir_ + "/elsewhere/Plugins/update.txt", "Version: 9\nUpdate time GMT: 1\n");
  // Seen from loc_, this name leads to the valid update.txt written above. The refusal therefore
  // comes from the name and not from a missing file.
  WriteFile(loc_ + "/.sync", "current = \"../elsewhere\"\nnext = \"dba\"\n");
  auto s = LoadSyncState(loc_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "invalid path in sync state. current '../elsewhere', next 'dba'");
}

TEST_F(SyncStateTest, FlushReplacesTheFileWhole) {
  fs::create_directories(loc_);
  SyncState s;
  s.def = {"1.2.3", base::Time::FromUnix(60)};
  s.current = "dbb";
  s.next = "dba";
  ASSERT_FALSE(FlushSyncState(loc_, s));
  EXPECT_EQ(ReadFile(loc_ + "/.sync"), ReadFile(std::string(TAVRO_SOURCE_DIR) + "/core/update/testdata/sync"));
  EXPECT_FALSE(fs::exists(loc_ + "/.sync.tmp"));
  // The mode must be exactly 0644; the mask leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::status(loc_ + "/.sync").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // When the new state cannot be written the old file stays as it was.
  const std::string before = ReadFile(loc_ + "/.sync");
  // A directory under the temporary file's name makes opening it for writing fail, whatever rights
  // the test runs with.
  fs::create_directories(loc_ + "/.sync.tmp");
  s.current = "dba";
  s.next = "dbb";
  base::Error err = FlushSyncState(loc_, s);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(loc_ + "/.sync"), before);
}

}  // namespace
}  // namespace tavro::update
