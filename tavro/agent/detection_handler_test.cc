/*
 * Checks listing and remediating detections through the agent front, with a real ApManager over
 * the fixture's stores. Events get into the history in two ways: Stored() saves them directly,
 * while the later tests call the manager's Verdict() and wait for the event to show up. Each
 * remediation is then judged by its response and by what it left behind: the stored action, the
 * file on disk, the pending list, the quarantine and the log.
 */
#include "tavro/agent/detection_handler.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/testing/eventually.h"
#include "tavro/agent/ap_manager.h"
#include "tavro/agent/remediation.h"
#include "tavro/agent/remediation_fixture.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/package.h"

namespace tavro::agent {
namespace {

using HistoryStream = services::CollectingStream<services::TavroAgent_ApHistoryServer>;
using PendingStream = services::CollectingStream<services::TavroAgent_ApPendingRemediationServer>;

// The operations through the service front, so that the permission gate is
// the one callers meet: "full" holds every permission, "empty" none,
// "aponly" only ApActions.
class DetectionHandlerTest : public testing::RemediationFixture {
 protected:
  void SetUp() override {
    RemediationFixture::SetUp();
    acl_.SetPermissions(services::RequestContext("full"), services::PermissionsAll());
    acl_.SetPermissions(services::RequestContext("empty"), {});
    acl_.SetPermissions(services::RequestContext("aponly"), {services::ApActions});
    ApManagerOptions o;
    o.sys = std::make_shared<platform::SysLayer>(platform::SysConfig{logger_, std::make_shared<compat::FakeProcessTable>(),
                                                                     nullptr});
    auto m = ApManager::New(&core_, o);
    ASSERT_TRUE(m.ok());
    manager_ = std::move(*m);
    HandlerDeps deps{&core_, logger_};
    // The agent gets a raw pointer while the fixture keeps ownership, so the manager has to
    // outlive the agent.
    deps.ap_monitor = manager_.get();
    agent_ = std::make_unique<TavroAgent>(deps);
  }
  void TearDown() override {
    // The agent goes first because it still points at the manager. The manager is null when SetUp
    // stopped at its assertion, hence the check before Close().
    agent_.reset();
    if (manager_) manager_->Close();
    RemediationFixture::TearDown();
  }
  ::services::ApEvent Stored(const std::string& id, const std::string& path, ::services::ScanAction action) {
    ::services::ApEvent ev;
    // Only id, object, threat and action are set. Without a recorded file identity in the
    // metadata, such an event does not exercise the replaced-file check that the last test covers.
    ev.set_id(id);
    ev.set_object(path);
    ev.set_threat("EICAR");
    ev.set_action(action);
    EXPECT_TRUE(ap_history_.Save(ev).ok());
    return ev;
  }
  std::vector<std::string> Pending() {
    // Uses the caller without permissions on purpose: every use of this helper also shows that
    // listing pending detections needs none.
    PendingStream s(services::RequestContext("empty"));
    EXPECT_TRUE(agent_->ApPendingRemediation(::services::Empty(), s).ok());
    std::vector<std::string> ids;
    for (const auto& e : s.Messages()) ids.push_back(e.id());
    return ids;
  }

  std::unique_ptr<ApManager> manager_;
  std::unique_ptr<TavroAgent> agent_;
};

TEST_F(DetectionHandlerTest, Listings) {
  {
    HistoryStream all(services::RequestContext("empty"));
    EXPECT_TRUE(agent_->ApHistory(::services::Empty(), all).ok());
    EXPECT_TRUE(all.Messages().empty());
    EXPECT_TRUE(Pending().empty());
  }
  // One event per action, saved as c, a, b. The history lists them as a, b, c, so its order is not
  // the order of saving, and only "a", stored with Prompt, counts as pending.
  Stored("c", "/x/c", ::services::Quarantine);
  Stored("a", "/x/a", ::services::Prompt);
  Stored("b", "/x/b", ::services::Skip);
  HistoryStream all(services::RequestContext("empty"));
  EXPECT_TRUE(agent_->ApHistory(::services::Empty(), all).ok());
  std::vector<std::string> ids;
  for (const auto& e : all.Messages()) ids.push_back(e.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Pending(), std::vector<std::string>{"a"});
  // Two of each: one from the listings over the empty store and one from those over three events.
  EXPECT_EQ(LogCount("ap history"), 2u);
  EXPECT_EQ(LogCount("ap remediation pending"), 2u);

  // A client that stops reading ends the listing with the send's error.
  HistoryStream one(services::RequestContext("empty"), 1);
  // The stream takes one message and the store holds three, so the second send fails and that
  // error comes back unchanged as the result of the call.
  EXPECT_TRUE(agent_->ApHistory(::services::Empty(), one).Is(services::ErrStreamFull()));
  EXPECT_EQ(one.Messages().size(), 1u);
}

TEST_F(DetectionHandlerTest, RemediatePermissionsAndOutcomes) {
  // Keeps two kinds of refusal apart. call_error is the error of the call itself, as when the gate
  // stops it; value and reason belong to a call that went through but whose remediation may have
  // failed.
  struct Case {
    const char* name;
    const char* caller;
    const char* event;  // "" : an id that is not stored
    ::services::ScanAction action;
    std::string call_error;  // "" none
    bool value;
    std::string reason;
    ::services::ScanAction stored_after;
    bool file_left;
  };
  const std::string denied = services::ErrAccessDenied().Text();
  // "aponly" passes the gate in the quarantine and exclude rows, so those refusals come from the
  // further permission the action needs and arrive as a reason, not as a call error.
  const Case cases[] = {
      {"no ApActions", "empty", "e", ::services::Delete, denied, false, "", ::services::Prompt, true},
      {"unknown event", "full", "", ::services::Delete, "", false, "ap event not found", ::services::Prompt, true},
      {"prompt", "full", "e", ::services::Prompt, "", false, "action required", ::services::Prompt, true},
      {"quarantine without QuarantineActions", "aponly", "e", ::services::Quarantine, "", false, denied,
       ::services::Prompt, true},
      {"exclude without ExclusionActions", "aponly", "e", ::services::Exclude, "", false, "*", ::services::Prompt,
       true},
      {"delete", "full", "e", ::services::Delete, "", true, "", ::services::Delete, false},
      {"quarantine", "full", "e", ::services::Quarantine, "", true, "", ::services::Quarantine, false},
      {"unexpected action", "full", "e", static_cast<::services::ScanAction>(12), "", false, "unexpected action",
       ::services::Prompt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own event and file, so one outcome cannot affect the next: the first uses
    // ev0 with f0.com, the second ev1 with f1.com. The increment sits in the path line, so the id
    // must be built before it.
    const std::string id = "ev" + std::to_string(n);
    const std::string path = Infected("f" + std::to_string(n++) + ".com");
    Stored(id, path, ::services::Prompt);
    ::services::ApRemediationRequest req;
    req.set_eventid(std::string(c.event).empty() ? "missing" : id);
    req.set_action(c.action);
    ::services::ApRemediationResponse resp;
    base::Error err = agent_->ApRemediate(services::RequestContext(c.caller), req, &resp);
    EXPECT_EQ(err.ok() ? "" : err.Text(), c.call_error) << c.name;
    // After a call error the response carries no outcome to compare, so only the stored event and
    // the file are checked.
    if (c.call_error.empty()) {
      EXPECT_EQ(resp.value(), c.value) << c.name;
      // "*" accepts any reason as long as there is one.
      if (c.reason != "*") {
        EXPECT_EQ(resp.reason(), c.reason) << c.name;
      }
      if (c.reason == "*") {
        EXPECT_FALSE(resp.reason().empty()) << c.name;
      }
    }
    // Checked for refused calls too: the stored action changes only in the rows that succeed, and
    // elsewhere the event stays at Prompt.
    EXPECT_EQ(ap_history_.Get(id)->action(), c.stored_after) << c.name;
    EXPECT_EQ(Exists(path), c.file_left) << c.name;
  }
  // The refused Exclude must not have left an exclusion behind.
  EXPECT_TRUE(settings_->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal).empty());
  // Five rows reach the handler and fail: unknown event, prompt, quarantine, exclude and
  // unexpected action. The row without ApActions ends at the gate and logs no such line.
  EXPECT_GE(LogCount("remediation failed"), 5u);
}

// A prompted detection decided with Skip: no longer pending, the path may
// prompt again, and the kernel's cached denial is flushed.
TEST_F(DetectionHandlerTest, SkipEndsThePrompt) {
  SetApOptions(::services::Prompt, ::services::Skip, true);
  const std::string path = Infected("p.com");
  ::services::ApEvent ev;
  ev.set_id("p1");
  ev.set_object(path);
  ev.set_threat("EICAR");
  // The file is reported as infected while the question to the user is still open.
  EXPECT_EQ(manager_->Verdict(ev), kVerdictInfected);
  // The event may reach the history only after Verdict() has returned, so the test polls instead
  // of reading once.
  ASSERT_TRUE(base::testing::Eventually([&] { return Pending() == std::vector<std::string>{"p1"}; }));
  EXPECT_EQ(manager_->PromptedPaths(), 1u);

  ::services::ApRemediationRequest req;
  req.set_eventid("p1");
  req.set_action(::services::Skip);
  ::services::ApRemediationResponse resp;
  ASSERT_TRUE(agent_->ApRemediate(services::RequestContext("full"), req, &resp).ok());
  EXPECT_TRUE(resp.value()) << resp.reason();
  EXPECT_EQ(resp.eventid(), "p1");
  EXPECT_EQ(resp.action(), ::services::Skip);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(manager_->PromptedPaths(), 0u);
  // Exactly one flush, caused by the decision. Skip also stamps the event with "rem_at" and leaves
  // the file in place.
  EXPECT_EQ(scan_->flushes.load(), 1);
  EXPECT_EQ(ap_history_.Get("p1")->meta().count("rem_at"), 1u);
  EXPECT_TRUE(Exists(path));
}

// The detected file replaced by another one at the same path before the
// user decides: the decision does not reach the newcomer.
TEST_F(DetectionHandlerTest, RecordedIdentityGuardsTheDecision) {
  SetApOptions(::services::Prompt, ::services::Skip, false);
  const std::string path = Infected("swap.com");
  ::services::ApEvent ev;
  ev.set_id("s1");
  ev.set_object(path);
  ev.set_threat("EICAR");
  // As the scan records the file it read.
  struct stat st {};
  // The identity must be taken before the swap below, since it stands for the file that was
  // detected.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  (*ev.mutable_meta())[kFileIdKey] = FormatFileIdentity(FileIdentity::Of(st));
  EXPECT_EQ(manager_->Verdict(ev), kVerdictInfected);
  ASSERT_TRUE(base::testing::Eventually([&] { return ap_history_.Get("s1").ok(); }));
  // The identity has to survive the save: the later decision has only the event id to start from.
  ASSERT_EQ(ap_history_.Get("s1")->meta().count(kFileIdKey), 1u);

  const std::string other = home_.Write("someone-elses", "not yours");
  // The rename puts a different file at the same path, so a check by path alone would still match.
  std::filesystem::rename(other, path);
  // The same event can serve all three actions because a refusal leaves it undecided, as the
  // pending list shows at the end.
  for (auto action : {::services::Delete, ::services::Quarantine, ::services::Disinfect}) {
    ::services::ApRemediationRequest req;
    req.set_eventid("s1");
    req.set_action(action);
    ::services::ApRemediationResponse resp;
    ASSERT_TRUE(agent_->ApRemediate(services::RequestContext("full"), req, &resp).ok());
    EXPECT_FALSE(resp.value()) << services::EnumText(action);
    EXPECT_EQ(resp.reason(), ErrFileReplaced().Text()) << services::EnumText(action);
    EXPECT_EQ(base::testing::ReadFile(path), "not yours");
  }
  EXPECT_EQ(quarantine_.Size(), 0u);
  EXPECT_EQ(Pending(), std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace tavro::agent
