// The update operations through the TavroAgent front: package operations
// over the application-update plugin running the stand-in update tool on a
// repository folder, and the definitions update on the real scheduler (not
// started, so the task is registered and never run). Two callers: one
// holding every permission, one whose own entry is empty.
#include "tavro/agent/update_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "tavro/agent/testing/agent_over_stores.h"
#include "tavro/tasks/def_update_task.h"

namespace tavro::agent {
namespace {

using testing::kFull;
using testing::kNone;

std::string Record(const std::string& id, std::vector<uint64_t> v) {
  nlohmann::ordered_json r = {{"Id", id},
                              {"Type", "app"},
                              {"Source", "file:///pkgs/" + id},
                              {"Location", "/Applications/" + id},
                              {"Timestamp", "2026-12-01T10:00:00Z"},
                              {"Version", {{"Version", v}, {"Commit", "abc1234"}, {"Package", id}}}};
  return r.dump();
}

class UpdateOps : public testing::AgentOverStores {
 protected:
  // The base SetUp must come first, because it creates the repo_ folder that Repo() writes into.
  void SetUp() override {
    AgentOverStores::SetUp();
    Repo({Record("com.tavro.helper", {2, 1, 0, 7}), Record("com.tavro.viewer", {1, 0, 3, 1})});
  }
  // Replaces the whole package list. The comma goes before every record but the first, so two
  // records give [a,b] and none gives [], which is still valid JSON.
  void Repo(const std::vector<std::string>& records) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); i++) text += (i ? "," : "") + records[i];
    text += "]";
    ASSERT_FALSE(base::WriteFileAtomically(repo_ + "/packages.json", text));
  }
  // "installed" and "dropped" of the tool's state, as "<table> <id>".
  std::vector<std::string> ToolState() {
    auto text = base::ReadFile(repo_ + "/state.json");
    // Without a readable state file there is nothing recorded, which the tables expect as an empty
    // list.
    if (!text.ok()) return {};
    std::vector<std::string> out;
    nlohmann::json j = nlohmann::json::parse(*text);
    // The result order is fixed, so it can be compared directly: "dropped" entries before
    // "installed" ones, and ids sorted within each, as nlohmann::json keeps object keys sorted. A
    // table missing from the file becomes null through j[table] and yields no entries.
    for (const char* table : {"dropped", "installed"}) {
      for (auto it = j[table].begin(); it != j[table].end(); ++it) out.push_back(std::string(table) + " " + it.key());
    }
    return out;
  }
  // Gives "<id> <version>" for each update on offer. The error goes out through err, so a caller
  // can tell a failed listing from an empty one.
  std::vector<std::string> Listed(const services::RequestContext& who, base::Error* err) {
    services::PackageUpdatesResponse resp;
    *err = agent_->GetPackageUpdates(who, services::Empty(), &resp);
    std::vector<std::string> out;
    for (const auto& u : resp.updates()) out.push_back(u.id() + " " + u.version());
    return out;
  }
};

// The rows share one fixture and one repository and run in order, so changes carry over. The skip
// row drops com.tavro.helper, which is why the deploy row after it expects an empty list and both
// ids in the tool's state. A new row that changes state shifts what the later rows must expect.
TEST_F(UpdateOps, PermissionAndErrorTable) {
  struct Case {
    std::string name;
    const services::RequestContext* caller;
    std::function<base::Error(const services::RequestContext&, std::vector<std::string>* out)> call;
    std::string want_error;
    std::vector<std::string> want_out;
    std::vector<std::string> want_state;  // the tool's state afterwards
    // Left empty, the log is not checked for that row.
    std::string want_log;
  };
  const std::vector<std::string> both = {"com.tavro.helper 2.1.0.7", "com.tavro.viewer 1.0.3.1"};
  auto list = [this](const services::RequestContext& who, std::vector<std::string>* out) {
    base::Error err;
    *out = Listed(who, &err);
    return err;
  };
  auto get = [this](const std::string& id) {
    return [this, id](const services::RequestContext& who, std::vector<std::string>* out) {
      services::PackageUpdateInfoRequest req;
      req.set_id(id);
      services::PackageUpdate u;
      base::Error err = agent_->GetPackageUpdate(who, req, &u);
      // Nothing is added on failure, so the unknown id is expected to give an error and an empty
      // output.
      if (!err) out->push_back(u.id() + " " + u.version());
      return err;
    };
  };
  // Takes the action as an int so that a row can pass a number the enumeration does not have, such
  // as 5.
  auto handle = [this](const std::string& id, int action) {
    return [this, id, action](const services::RequestContext& who, std::vector<std::string>* out) {
      services::PackageUpdateRequest req;
      req.set_id(id);
      req.set_action(static_cast<services::PackageUpdateRequest_Action>(action));
      services::Empty e;
      base::Error err = agent_->HandlePackageUpdate(who, req, &e);
      // Lists as kFull whoever made the call, so the refused row can show that both updates are
      // still on offer. The listing has its own error, which keeps the result of the handled call
      // intact for the comparison.
      base::Error lerr;
      *out = Listed(kFull, &lerr);
      EXPECT_FALSE(lerr) << lerr.Text();
      return err;
    };
  };
  const std::vector<Case> cases = {
      {"list: full", &kFull, list, "", both, {}, "get package updates"},
      {"list: no permission needed", &kNone, list, "", both, {}, "get package updates"},
      {"get: full", &kFull, get("com.tavro.viewer"), "", {"com.tavro.viewer 1.0.3.1"}, {}, "get package update"},
      {"get: no permission needed", &kNone, get("com.tavro.helper"), "", {"com.tavro.helper 2.1.0.7"}, {}, ""},
      {"get: unknown id", &kFull, get("com.tavro.none"), "not found", {}, {}, ""},
      {"handle: refused, nothing run", &kNone, handle("com.tavro.helper", 1), "access denied", both, {},
       "handle package update denied"},
      {"handle: action outside the enumeration runs nothing", &kFull, handle("com.tavro.helper", 5), "", both, {},
       "handle package update"},
      {"handle: skip drops the update", &kFull, handle("com.tavro.helper", 0), "", {"com.tavro.viewer 1.0.3.1"},
       {"dropped com.tavro.helper"}, "handle package update"},
      {"handle: deploy installs it", &kFull, handle("com.tavro.viewer", 1), "", {},
       {"dropped com.tavro.helper", "installed com.tavro.viewer"}, "handle package update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log for each row; otherwise a message from an earlier row would satisfy this
    // one's check.
    ClearLog();
    std::vector<std::string> out;
    base::Error err = c.call(*c.caller, &out);
    EXPECT_EQ(err.Text(), c.want_error);
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(ToolState(), c.want_state);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(Logged(c.want_log)) << Log();
    }
  }
}

TEST_F(UpdateOps, EmptyRepositoryListsNothing) {
  // Overwrites the two records from SetUp. An empty repository has to be a successful listing with
  // no entries, not an error.
  Repo({});
  base::Error err;
  EXPECT_TRUE(Listed(kFull, &err).empty());
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(UpdateOps, HandleLogsTheActionByName) {
  // The request object is used twice, first with a number that has no name and then with Skip;
  // both must be accepted and both must appear in the log as strings.
  services::PackageUpdateRequest req;
  req.set_id("com.tavro.helper");
  req.set_action(static_cast<services::PackageUpdateRequest_Action>(5));
  services::Empty e;
  ASSERT_FALSE(agent_->HandlePackageUpdate(kFull, req, &e));
  req.set_action(services::PackageUpdateRequest_Action_Skip);
  ASSERT_FALSE(agent_->HandlePackageUpdate(kFull, req, &e));
  EXPECT_NE(Log().find("\"action\":\"5\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("\"action\":\"Skip\""), std::string::npos) << Log();
}

TEST_F(UpdateOps, DefinitionsUpdateTable) {
  struct Case {
    std::string name;
    const services::RequestContext* caller;
    // Changes deps_ before the front is built again for the row.
    std::function<void()> setup;
    std::string want_error;
    bool want_registered;
  };
  // Kept in a variable because the table stores only its address.
  const services::RequestContext local = services::RequestContext::Local();
  const std::vector<Case> cases = {
      {"refused caller registers nothing", &kNone, [] {}, "access denied", false},
      {"no scheduler yet", &kFull, [this] { deps_.scheduler = nullptr; }, "scheduler not available", false},
      {"empty definitions location", &kFull, [this] { deps_.definitions_location.clear(); }, "invalid argument",
       false},
      {"permitted caller gets a once-task", &kFull, [] {}, "", true},
      {"the agent itself", &local, [] {}, "", true},
  };
  // The rows edit deps_ in place, so each starts from this copy; otherwise the cleared scheduler
  // of one row would still be missing in the next.
  const HandlerDeps saved = deps_;
  // The scheduler is not started, so a registered task stays until it is revoked. Without the
  // Revoke, one row's task would still be found by the next, and a row expecting none could fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)scheduler_->Revoke(kUpdateDefsNowTask);
    deps_ = saved;
    c.setup();
    // The front works from the deps it was built with, so the edited ones take effect only after
    // this.
    Rebuild();
    ClearLog();
    services::Empty e;
    base::Error err = agent_->UpdateDefinitions(*c.caller, services::Empty(), &e);
    EXPECT_EQ(err.Text(), c.want_error);
    EXPECT_EQ(scheduler_->IsRegistered(kUpdateDefsNowTask), c.want_registered);
    if (c.want_registered) {
      // The cast gives null for a task of another type, and the ASSERT below stops before it is
      // used.
      auto task = std::dynamic_pointer_cast<tasks::DefUpdateTask>(scheduler_->Get(kUpdateDefsNowTask));
      ASSERT_NE(task, nullptr);
      EXPECT_EQ(task->Location, saved.definitions_location);
      EXPECT_EQ(task->Type, services::SyncOnDemand);
      // The logged id is the identity the access control resolves for the caller, so the same
      // check holds for kFull and for the local context.
      EXPECT_NE(Log().find("\"cid\":\"" + acl_.FromContext(*c.caller).Identity() + "\""), std::string::npos) << Log();
    }
  }
}

// A second request before the first was evaluated replaces it: one task.
TEST_F(UpdateOps, SecondRequestReplacesTheFirst) {
  services::Empty e;
  ASSERT_FALSE(agent_->UpdateDefinitions(kFull, services::Empty(), &e));
  // Holding the first task keeps it alive, so the second cannot be allocated at the same address
  // and the pointer comparison at the end is reliable.
  auto first = scheduler_->Get(kUpdateDefsNowTask);
  ASSERT_FALSE(agent_->UpdateDefinitions(kFull, services::Empty(), &e));
  auto second = scheduler_->Get(kUpdateDefsNowTask);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tavro::agent
