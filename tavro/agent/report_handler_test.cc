// The scan-report operations (all but remediation) through the TavroAgent
// front over the real scan history, for a caller holding every permission
// and one whose own entry is empty.
#include "tavro/agent/report_handler.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tavro/agent/testing/agent_over_stores.h"
#include "tavro/services/rpc/in_process_streams.h"

namespace tavro::agent {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::kFull;
using testing::kNone;

// Starts each test with two stored reports, one with two threats and one with none, so that both
// the filled and the empty case can be asked for.
class ReportOps : public testing::AgentOverStores {
 protected:
  void SetUp() override {
    // The base class goes first, because Store writes through history_.
    AgentOverStores::SetUp();
    // Ids as the scan manager makes them: later scans sort first.
    Store("7ffffffffffffffd", {{"e1", "/home/u/a.exe"}, {"e2", "/home/u/b.exe"}});
    Store("7ffffffffffffffe", {});
  }

  // Saves a report with fixed start, duration and definition version, which the summary cases
  // expect back as "1760000000+42 1.2.3". Only the id and the threats vary.
  void Store(const std::string& id, const std::vector<std::pair<std::string, std::string>>& threats) {
    services::ScanRecord r;
    r.id = id;
    r.type = services::Custom;
    r.action = services::Quarantine;
    r.start = base::Time::FromUnix(1'760'000'000);
    r.duration = std::chrono::seconds(42);
    r.def_version = "1.2.3";
    r.locations = {"/home/u"};
    r.stats[1] = 10;
    for (const auto& [eid, object] : threats) {
      services::ScanEvent ev;
      ev.set_id(eid);
      ev.set_object(object);
      ev.set_threat("EICAR-Test-File");
      ev.set_action(services::Quarantine);
      r.threats[eid] = std::make_shared<services::DetectedThreat>(ev);
    }
    // An error converts to true when something failed, so ASSERT_FALSE asks for success here and
    // in the tests below.
    ASSERT_FALSE(history_->Save(r));
  }
  // Any error from Get counts as not stored, not just an unknown id.
  bool Stored(const std::string& id) { return history_->Get(id).ok(); }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    // The callback returns false to go on to the next id; the expected lists with two ids rely on
    // that.
    EXPECT_FALSE(history_->Ids([&](const std::string& id) {
      ids.push_back(id);
      return false;
    }));
    return ids;
  }
};

TEST_F(ReportOps, PermissionAndErrorTable) {
  // An empty `want_error` means success, and an empty `want_log` means that the log is not
  // checked. `want_stored` is compared in all cases, so a reading call that removed a report would
  // fail too.
  struct Case {
    std::string name;
    const services::RequestContext* caller;
    // Runs the operation; returns its error and fills `out` with what the
    // caller received, one text per message.
    std::function<base::Error(const services::RequestContext&, std::vector<std::string>* out)> call;
    std::string want_error;
    std::vector<std::string> want_out;
    std::vector<std::string> want_stored;
    std::string want_log;
  };
  const std::vector<std::string> both = {"7ffffffffffffffd", "7ffffffffffffffe"};
  auto history = [this](const services::RequestContext& who, std::vector<std::string>* out) {
    services::CollectingStream<services::TavroAgent_ScanHistoryServer> s(who);
    base::Error err = agent_->ScanHistory(services::Empty(), s);
    for (const auto& m : s.Messages()) {
      const auto& actions = m.summary().actions();
      // The report without threats has no Quarantine entry in its summary, which counts as 0.
      // Store never sets the action counts, so the 2 expected for the other report is derived from
      // its threats.
      auto it = actions.find(services::Quarantine);
      out->push_back(m.scan().id() + " threats=" + std::to_string(it == actions.end() ? 0 : it->second));
    }
    return err;
  };
  // Binds an id and returns a function of the shape Case::call needs. The id is captured by value
  // because the function runs after this helper has returned.
  auto summary = [this](const std::string& id) {
    return [this, id](const services::RequestContext& who, std::vector<std::string>* out) {
      services::Scan scan;
      scan.set_id(id);
      services::ScanSummary s;
      base::Error err = agent_->ScanReportSummary(who, scan, &s);
      // The text is added only on success, so the error cases expect an empty list.
      if (!err) out->push_back(std::to_string(s.start()) + "+" + std::to_string(s.duration()) + " " + s.defversion());
      return err;
    };
  };
  auto threats = [this](const std::string& id) {
    return [this, id](const services::RequestContext& who, std::vector<std::string>* out) {
      services::Scan scan;
      scan.set_id(id);
      // This operation takes no context argument: the caller travels with the stream.
      services::CollectingStream<services::TavroAgent_ScanReportThreatsServer> s(who);
      base::Error err = agent_->ScanReportThreats(scan, s);
      std::set<std::string> got;  // the order is not defined
      for (const auto& m : s.Messages()) got.insert(m.id() + " " + m.object());
      // The set has sorted the texts, so they can be compared with a fixed list: e1 before e2.
      out->assign(got.begin(), got.end());
      return err;
    };
  };
  auto remove = [this](const std::vector<std::string>& ids) {
    return [this, ids](const services::RequestContext& who, std::vector<std::string>* out) {
      services::ScanReportRemoveRequest req;
      for (const std::string& id : ids) req.add_scans()->set_id(id);
      services::ScanReportRemoveResponse resp;
      base::Error err = agent_->RemoveScanReport(who, req, &resp);
      // The results are read even after an error, so a refused call that filled some in would be
      // noticed. An empty reason leaves a trailing space, as in "0bad true ".
      for (const auto& r : resp.results()) {
        out->push_back(r.scanid() + " " + (r.value() ? "true" : "false") + " " + r.reason());
      }
      return err;
    };
  };
  auto threats_line = [](int n) { return std::string(" threats=") + std::to_string(n); };
  // In the remove cases the call itself succeeds even when single ids fail: "../escape" and the
  // empty id give false with a reason, and the valid id after them is still removed.
  const std::vector<Case> cases = {
      {"history: full", &kFull, history, "",
       {"7ffffffffffffffd" + threats_line(2), "7ffffffffffffffe" + threats_line(0)}, both, "scan history"},
      {"history: no permission needed", &kNone, history, "",
       {"7ffffffffffffffd" + threats_line(2), "7ffffffffffffffe" + threats_line(0)}, both, "scan history"},
      {"summary: full", &kFull, summary("7ffffffffffffffd"), "", {"1760000000+42 1.2.3"}, both,
       "scan report summary"},
      {"summary: no permission needed", &kNone, summary("7ffffffffffffffd"), "", {"1760000000+42 1.2.3"}, both, ""},
      {"summary: unknown id", &kFull, summary("7fff"), "scan not found", {}, both, ""},
      {"threats: full", &kFull, threats("7ffffffffffffffd"), "", {"e1 /home/u/a.exe", "e2 /home/u/b.exe"}, both,
       "scan report threats"},
      {"threats: no permission needed", &kNone, threats("7ffffffffffffffd"), "",
       {"e1 /home/u/a.exe", "e2 /home/u/b.exe"}, both, ""},
      {"threats: report without threats", &kFull, threats("7ffffffffffffffe"), "", {}, both, ""},
      {"threats: unknown id", &kNone, threats("nope"), "scan not found", {}, both, ""},
      {"remove: refused before the list is looked at", &kNone, remove({}), "access denied", {}, both,
       "scan report remove denied"},
      {"remove: refused, nothing removed", &kNone, remove({"7ffffffffffffffd"}), "access denied", {}, both,
       "scan report remove denied"},
      {"remove: empty list", &kFull, remove({}), "invalid parameter", {}, both, "removing scan reports"},
      {"remove: known and unknown ids both count as removed", &kFull, remove({"7ffffffffffffffd", "0bad"}), "",
       {"7ffffffffffffffd true ", "0bad true "}, {"7ffffffffffffffe"}, "scan report removed"},
      {"remove: ids that cannot name a record fail one by one", &kFull, remove({"../escape", "", "7ffffffffffffffd"}),
       "",
       {"../escape false invalid record key \"../escape\"", " false invalid record key \"\"", "7ffffffffffffffd true "},
       {"7ffffffffffffffe"}, ""},
      {"summary: id that cannot name a record", &kNone, summary("../escape"), "invalid record key \"../escape\"", {},
       both, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a line logged by an earlier case cannot satisfy this one's
    // `want_log`.
    ClearLog();
    std::vector<std::string> out;
    base::Error err = c.call(*c.caller, &out);
    EXPECT_EQ(err.Text(), c.want_error);
    EXPECT_EQ(out, c.want_out);
    // Compared before the removed report is put back below; the other way round, a removal could
    // not be seen.
    EXPECT_EQ(Ids(), c.want_stored);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(Logged(c.want_log)) << Log();
    }
    // Put back what a case removed.
    if (!Stored("7ffffffffffffffd")) Store("7ffffffffffffffd", {{"e1", "/home/u/a.exe"}, {"e2", "/home/u/b.exe"}});
  }
}

// The summary is the stored record's own, field for field.
TEST_F(ReportOps, SummaryIsTheRecordsSummary) {
  services::Scan scan;
  scan.set_id("7ffffffffffffffd");
  services::ScanSummary got;
  ASSERT_FALSE(agent_->ScanReportSummary(kFull, scan, &got));
  auto record = history_->Get("7ffffffffffffffd");
  ASSERT_TRUE(record.ok());
  // The record is loaded separately here, so equality means that the handler passed the summary on
  // without dropping or changing a field.
  EXPECT_TRUE(MessageDifferencer::Equals(got, (*record)->Summary())) << got.DebugString();
}

// A client that stops reading ends the call with the send's error; what
// was sent stays sent.
TEST_F(ReportOps, FailedSendEndsTheStream) {
  // The second argument is how many messages the stream accepts. With two reports stored, the
  // first is taken and the second is refused with ErrStreamFull.
  services::CollectingStream<services::TavroAgent_ScanHistoryServer> one(kFull, 1);
  base::Error err = agent_->ScanHistory(services::Empty(), one);
  EXPECT_TRUE(err.Is(services::ErrStreamFull())) << err.Text();
  EXPECT_EQ(one.Messages().size(), 1u);

  services::Scan scan;
  scan.set_id("7ffffffffffffffd");
  services::CollectingStream<services::TavroAgent_ScanReportThreatsServer> none(kFull, 0);
  err = agent_->ScanReportThreats(scan, none);
  EXPECT_TRUE(err.Is(services::ErrStreamFull())) << err.Text();
  // The report has two threats but only one send was refused, so the loop stopped at the first
  // failure and did not try the second.
  EXPECT_EQ(none.Refused(), 1u);
}

TEST_F(ReportOps, EmptyHistorySendsNothing) {
  services::ScanReportRemoveRequest req;
  req.add_scans()->set_id("7ffffffffffffffd");
  req.add_scans()->set_id("7ffffffffffffffe");
  services::ScanReportRemoveResponse resp;
  // Only the call's own error is checked here, not the result for each id; the empty stream below
  // shows that both reports are gone.
  ASSERT_FALSE(agent_->RemoveScanReport(kFull, req, &resp));
  services::CollectingStream<services::TavroAgent_ScanHistoryServer> s(kNone);
  EXPECT_FALSE(agent_->ScanHistory(services::Empty(), s));
  EXPECT_TRUE(s.Messages().empty());
}

}  // namespace
}  // namespace tavro::agent
