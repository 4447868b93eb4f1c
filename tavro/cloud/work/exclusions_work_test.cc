/*
 * Drives the exclusions work through a work table, as a gateway message would, and checks the
 * lists in the settings manager, the log lines and the number of scan syncs. Push builds the
 * message and runs it; the other helpers read back the cloud lists and count log messages. The
 * cases cover replacement, refused entries, a failing sync, undecodable parameters and a closed
 * table.
 */
#include "tavro/cloud/work/exclusions_work.h"

#include <gtest/gtest.h>

#include "tavro/cloud/testing/work_fixture.h"

namespace tavro::cloud {
namespace {

using Strings = std::vector<std::string>;

class ExclusionsWorkTest : public ::testing::Test {
 protected:
  ExclusionsWorkTest() { RegisterExclusionsWork(table); }

  // Types are plain integers, 0 for a path and 1 for a file name, so that a test can also send a
  // value the work does not handle, such as 7.
  base::Error Push(const std::vector<std::pair<int, std::string>>& items) {
    gw::Exclusions x;
    for (const auto& [type, data] : items) {
      gw::ExclusionItem* i = x.add_items();
      i->set_type(static_cast<gw::ExclusionItem::Type>(type));
      i->set_data(data);
    }
    return f.Run(table, gw::UPDATE_EXCLUSIONS, &x);
  }
  Strings CloudPaths() { return f.settings->GetExcludedPaths(sc, services::kExclusionTypeCloud); }
  Strings CloudNames() { return f.settings->GetExcludedFnames(sc, services::kExclusionTypeCloud); }
  // Compares the whole message, so a longer one that merely contains the text is not counted.
  int Count(const std::string& msg) {
    int n = 0;
    for (const auto& l : f.log.Lines()) n += l["msg"] == msg;
    return n;
  }

  testing::WorkFixture f;
  WorkTable table;
  const services::SecurityContext sc = services::AclLocalSecurityContext();
};

TEST_F(ExclusionsWorkTest, ReplacesTheCloudListsAndLeavesTheUsersAlone) {
  ASSERT_FALSE(f.settings->AddExcludedPaths(sc, services::kExclusionTypeLocal, {"/home/ann/mine"}).error);
  ASSERT_FALSE(Push({{0, "/opt/old"}, {1, "old.bin"}}));
  // Of six items, the two empty ones are skipped with a warning and type 7 is dropped silently.
  // Two paths remain and both are added, so no invalid warning follows.
  EXPECT_FALSE(Push({{0, "/opt/a"}, {1, "x.exe"}, {0, ""}, {1, ""}, {7, "/ignored"}, {0, "/opt/b"}}));
  EXPECT_EQ(CloudPaths(), (Strings{"/opt/a", "/opt/b"}));
  EXPECT_EQ(CloudNames(), (Strings{"x.exe"}));
  EXPECT_EQ(f.settings->GetExcludedPaths(sc, services::kExclusionTypeLocal), (Strings{"/home/ann/mine"}));
  EXPECT_EQ(Count("skipping empty exclusion"), 2);
  EXPECT_EQ(Count("invalid path from cloud"), 0);
  // One sync for each of the two pushes so far.
  EXPECT_EQ(f.scan.syncs, 2);

  // Only paths: the name list empties. Nothing: both empty, both updated.
  EXPECT_FALSE(Push({{0, "/opt/c"}}));
  EXPECT_EQ(CloudNames(), Strings{});
  EXPECT_FALSE(Push({}));
  EXPECT_EQ(CloudPaths(), Strings{});
  // Four pushes have run, and a push that leaves a list empty logs the update too.
  EXPECT_EQ(Count("path exclusions updated"), 4);
  EXPECT_EQ(Count("filename exclusions updated"), 4);
  // The stored lists agree after a restart of the settings store.
  auto again = services::NewSettingsManager(f.store.get(), f.log.logger);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->GetExcludedPaths(sc, services::kExclusionTypeCloud), Strings{});
  EXPECT_EQ((*again)->GetExcludedPaths(sc, services::kExclusionTypeLocal), (Strings{"/home/ann/mine"}));
}

TEST_F(ExclusionsWorkTest, HostileEntriesAreRefusedOncePerList) {
  EXPECT_FALSE(Push({{0, "relative/dir"}, {0, "/"}, {0, "/*"}, {0, "*"}, {0, "/opt/ok"}, {1, "fine.txt"},
                     {1, std::string(5000, 'n')}}));
  EXPECT_EQ(CloudPaths(), (Strings{"/opt/ok"}));
  EXPECT_EQ(CloudNames(), (Strings{"fine.txt"}));
  EXPECT_EQ(Count("invalid path from cloud"), 1);
  EXPECT_EQ(Count("invalid fname from cloud"), 1);
  EXPECT_EQ(Count("rejected relative path exclusion"), 2);
  EXPECT_EQ(Count("path exclusions updated"), 1);

  // Text that is not UTF-8 does not decode: the whole list is refused and
  // the lists in force stay.
  EXPECT_TRUE(Push({{0, "/ok\xff"}, {0, "/opt/new"}}));
  EXPECT_EQ(Count("invalid exclusions format"), 1);
  EXPECT_EQ(CloudPaths(), (Strings{"/opt/ok"}));
}

TEST_F(ExclusionsWorkTest, SyncFailureIsTheResultAndBadParamsBuildNothing) {
  // The lists are replaced before the sync, so its failure is returned although the new path is
  // already in force.
  f.scan.sync_error = base::Error::New("flush failed");
  base::Error err = Push({{0, "/opt/a"}});
  EXPECT_EQ(err.Text(), "flush failed");
  EXPECT_EQ(Count("failed to sync settings"), 1);
  EXPECT_EQ(CloudPaths(), (Strings{"/opt/a"}));

  EXPECT_TRUE(f.Run(table, gw::UPDATE_EXCLUSIONS, nullptr).Is(ErrInvalidParamCount()));
  gw::AgentWork w;
  w.set_worktype(gw::UPDATE_EXCLUSIONS);
  // The first byte opens a length-delimited field 1; the second starts a length whose next byte is
  // absent, so parsing fails.
  w.mutable_params()->set_value("\x0a\xff");
  EXPECT_FALSE(table.NewWorkItem(&w, f.log.logger).ok());
  EXPECT_EQ(Count("invalid exclusions format"), 1);
  EXPECT_EQ(CloudPaths(), (Strings{"/opt/a"}));
}

// The client's close ends the digest of the listed files (a file as long
// as /proc/self/pagemap says nothing of its length): nothing is half added.
TEST_F(ExclusionsWorkTest, TheClientsCloseEndsTheWork) {
  table.Close();
  // The table still builds the work after its close, but with a cancelled context. The path update
  // fails and is logged, while the sync succeeds, hence no error from Push.
  EXPECT_FALSE(Push({{0, "/proc/self/pagemap"}}));
  EXPECT_EQ(Count("failed to set path exclusions"), 1);
  EXPECT_EQ(CloudPaths(), Strings{});
}

}  // namespace
}  // namespace tavro::cloud
