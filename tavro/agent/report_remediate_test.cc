/*
 * Runs report remediation through the agent front and checks what it leaves behind: the response,
 * the files, the saved record and the log. SetUp creates two callers and saves a report with two
 * infected files, both recorded as Skip. Tests build their calls with Request and load the record
 * again with StoredRecord, so they see what was saved and not just what was answered. The identity
 * test stores a second report of its own.
 */
#include <sys/stat.h>

#include <filesystem>

#include "tavro/agent/remediation_fixture.h"
#include "tavro/agent/report_handler.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/schema/package.h"

namespace tavro::agent {
namespace {

// ScanReportRemediate through the service front: "full" holds every
// permission, "empty" none.
class ReportRemediateTest : public testing::RemediationFixture {
 protected:
  void SetUp() override {
    // Runs first, since the permissions, the core and the scan history used below belong to the
    // base fixture.
    RemediationFixture::SetUp();
    acl_.SetPermissions(services::RequestContext("full"), services::PermissionsAll());
    acl_.SetPermissions(services::RequestContext("empty"), {});
    agent_ = std::make_unique<TavroAgent>(HandlerDeps{&core_, logger_});
    services::ScanRecord rec;
    rec.id = "7ffffffffffffff0";
    for (const char* id : {"t1", "t2"}) {
      ::services::ScanEvent ev;
      ev.set_id(id);
      // Infected creates the file and returns its path, so the event names a real file, t1.com or
      // t2.com.
      ev.set_object(Infected(std::string(id) + ".com"));
      ev.set_threat("EICAR");
      ev.set_action(::services::Skip);
      rec.threats[id] = std::make_shared<services::DetectedThreat>(ev);
    }
    // Matches the two threats above, both recorded as Skip. The tests watch how this count moves.
    rec.actions[::services::Skip] = 2;
    ASSERT_TRUE(scan_history_.Save(rec).ok());
  }
  ::services::ScanRemediationRequest Request(std::vector<std::pair<std::string, ::services::ScanAction>> actions,
                                             const std::string& sid = "7ffffffffffffff0") {
    ::services::ScanRemediationRequest r;
    r.set_scanid(sid);
    // Keeps the given order, which is also the order of the results: results(i) answers the i-th
    // pair.
    for (auto& [id, a] : actions) {
      auto* x = r.add_actions();
      x->set_eventid(id);
      x->set_action(a);
    }
    return r;
  }
  // Loads the record from the history anew. A failed load fails the test and gives null.
  services::ScanRecordPtr StoredRecord() {
    auto r = scan_history_.Get("7ffffffffffffff0");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }

  std::unique_ptr<TavroAgent> agent_;
};

TEST_F(ReportRemediateTest, AppliesActionsAndSavesTheReport) {
  ::services::ScanRemediationResponse resp;
  base::Error err = agent_->ScanReportRemediate(
      services::RequestContext("full"),
      Request({{"t1", ::services::Quarantine}, {"nope", ::services::Delete}, {"t2", ::services::Delete}}), &resp);
  // The unknown id in the middle neither fails the call nor stops the action after it.
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_EQ(resp.results_size(), 3);
  EXPECT_EQ(resp.results(0).eventid(), "t1");
  EXPECT_TRUE(resp.results(0).value());
  EXPECT_EQ(resp.results(0).action(), ::services::Quarantine);
  EXPECT_FALSE(resp.results(1).value());
  EXPECT_EQ(resp.results(1).reason(), "threat not found");
  EXPECT_TRUE(resp.results(2).value());
  EXPECT_FALSE(Exists(files_ + "/t1.com"));
  EXPECT_FALSE(Exists(files_ + "/t2.com"));

  auto rec = StoredRecord();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->threats.at("t1")->event.action(), ::services::Quarantine);
  EXPECT_FALSE(rec->threats.at("t1")->event.meta().at("rem_qid").empty());
  EXPECT_EQ(rec->threats.at("t2")->event.action(), ::services::Delete);
  // The two Skips have become one Quarantine and one Delete. The Delete asked for "nope" is not
  // counted, as it matches no threat.
  EXPECT_EQ(rec->actions[::services::Quarantine], 1);
  EXPECT_EQ(rec->actions[::services::Delete], 1);
  // Indexing creates a zero entry if there is none, so this holds whether the count was dropped or
  // set to 0.
  EXPECT_EQ(rec->actions[::services::Skip], 0);
  // The number is that of the requested actions, so the unknown id is included.
  EXPECT_EQ(LogCount("executing 3 scan remediations"), 1u);
  EXPECT_EQ(LogCount("report update succeeded"), 1u);
}

TEST_F(ReportRemediateTest, Failures) {
  struct Case {
    const char* name;
    const char* caller;
    std::string sid;
    base::Error save_error;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"no ScanReportActions", "empty", "7ffffffffffffff0", {}, services::ErrAccessDenied().Text(),
       "scan report remediate denied"},
      {"unknown report", "full", "123", {}, "scan not found", "remediation scan load failed"},
      {"save fails", "full", "7ffffffffffffff0", base::Error::New("disk full"), "disk full", "report update failed"},
  };
  for (const auto& c : cases) {
    // Set for each row, so an error injected for one row does not carry over to the next. The
    // default value lets saves succeed.
    scan_history_.save_error = c.save_error;
    ::services::ScanRemediationResponse resp;
    base::Error err =
        agent_->ScanReportRemediate(services::RequestContext(c.caller), Request({{"t2", ::services::Skip}}, c.sid), &resp);
    EXPECT_EQ(err.ok() ? "" : err.Text(), c.error) << c.name;
    // Holds for the failed save too: its action has run by then, but the response is filled only
    // after the record was saved.
    EXPECT_EQ(resp.results_size(), 0) << c.name;
    // The log is not cleared between rows; an exact count works because each row expects a
    // different text.
    EXPECT_EQ(LogCount(c.log), 1u) << c.name;
  }
  scan_history_.save_error = base::Error();
  // Denied: the files were not touched.
  EXPECT_TRUE(Exists(files_ + "/t1.com"));
}

// A threat recorded with the identity of the file the engine read is acted
// on only while its path names that very file; a report without one (as
// older reports are) keeps the link-free checks alone.
TEST_F(ReportRemediateTest, RecordedIdentityRefusesAReplacedFile) {
  services::ScanRecord rec;
  rec.id = "7ffffffffffffff1";
  auto add = [&](const std::string& id, const std::string& path, const std::string& identity) {
    ::services::ScanEvent ev;
    ev.set_id(id);
    ev.set_object(path);
    ev.set_threat("EICAR");
    ev.set_action(::services::Skip);
    (*ev.mutable_meta())[kFileIdKey] = identity;
    rec.threats[id] = std::make_shared<services::DetectedThreat>(ev);
  };
  auto identity = [](const std::string& path) {
    struct stat st {};
    // A lambda that returns a value cannot use ASSERT, which returns nothing; EXPECT records the
    // failure and goes on.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return FormatFileIdentity(FileIdentity::Of(st));
  };
  const std::string replaced = Infected("replaced.com"), same = Infected("same.com");
  // The identity is taken while the infected file is still at its path. Taken after the swap
  // below, it would match the replacement.
  add("replaced", replaced, identity(replaced));
  add("same", same, identity(same));
  // Text that cannot be parsed is treated as a mismatch and not as a missing identity, so the file
  // is left alone although nobody replaced it.
  add("garbled", Infected("garbled.com"), "not an identity");
  ASSERT_TRUE(scan_history_.Save(rec).ok());
  // Moved aside and not deleted: while the old file exists, its inode number cannot be given to
  // the new one, so the two identities are sure to differ.
  std::filesystem::rename(replaced, replaced + ".moved");
  home_.Write("files/replaced.com", "innocent");

  ::services::ScanRemediationResponse resp;
  ASSERT_TRUE(agent_->ScanReportRemediate(services::RequestContext("full"),
                                          Request({{"replaced", ::services::Delete},
                                                   {"garbled", ::services::Delete},
                                                   {"same", ::services::Delete}},
                                                  rec.id),
                                          &resp)
                  .ok());
  ASSERT_EQ(resp.results_size(), 3);
  // The swapped file and the garbled identity end with the same reason, and the call as a whole
  // still succeeds.
  for (int i : {0, 1}) {
    EXPECT_FALSE(resp.results(i).value()) << resp.results(i).ShortDebugString();
    EXPECT_EQ(resp.results(i).reason(), "file replaced since detection");
  }
  EXPECT_EQ(base::testing::ReadFile(replaced), "innocent");
  EXPECT_TRUE(Exists(files_ + "/garbled.com"));
  // The last action goes through after two refusals, which shows that the refusals come from the
  // identities and not from the request.
  EXPECT_TRUE(resp.results(2).value()) << resp.results(2).ShortDebugString();
  EXPECT_FALSE(Exists(same));
}

TEST_F(ReportRemediateTest, NoActionsRecountsAndSaves) {
  ::services::ScanRemediationResponse resp;
  // An empty list of actions is no error here, unlike an empty list in RemoveScanReport: the
  // record is still saved.
  ASSERT_TRUE(agent_->ScanReportRemediate(services::RequestContext("full"), Request({}), &resp).ok());
  EXPECT_EQ(resp.results_size(), 0);
  // Both threats are still recorded as Skip, so the count must stay at 2, neither doubled nor
  // reset.
  EXPECT_EQ(StoredRecord()->actions[::services::Skip], 2);
  EXPECT_EQ(LogCount("report update succeeded"), 1u);
}

}  // namespace
}  // namespace tavro::agent
