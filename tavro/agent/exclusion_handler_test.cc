// The exclusion operations through the TavroAgent front over the real
// settings store, for a caller holding every permission and one whose own
// entry is empty.
#include "tavro/agent/exclusion_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavro/agent/testing/agent_over_stores.h"

namespace tavro::agent {
namespace {

using testing::kFull;
using testing::kNone;

class ExclusionOps : public testing::AgentOverStores {
 protected:
  std::vector<std::string> UserList() {
    return settings_->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal);
  }
  services::ExcludedPaths Request(std::vector<std::string> paths) {
    services::ExcludedPaths r;
    for (std::string& p : paths) r.add_paths(std::move(p));
    return r;
  }
};

TEST_F(ExclusionOps, PermissionAndErrorTable) {
  enum Op { kGet, kAdd, kRemove };
  struct Case {
    std::string name;
    Op op;
    const services::RequestContext* caller;
    std::vector<std::string> paths;
    base::Error sync_error;
    std::string want_error;                // empty: success
    std::vector<std::string> want_list;    // the user's list afterwards (kGet: the reply)
    int want_syncs;
    std::vector<std::string> want_logs;    // messages that must appear
  };
  const std::vector<std::string> start = {"/srv/a", "/srv/b"};
  const base::Error boom = base::Error::New("engine busy");
  const std::vector<Case> cases = {
      {"get: permitted caller reads the list", kGet, &kFull, {}, {}, "", start, 0, {"get excluded paths"}},
      {"get: caller without ExclusionActions reads nothing", kGet, &kNone, {}, {}, "", {}, 0, {}},
      {"add: permitted", kAdd, &kFull, {"/srv/c"}, {}, "", {"/srv/a", "/srv/b", "/srv/c"}, 1,
       {"adding 1 excluded paths"}},
      {"add: refused by the store", kAdd, &kNone, {"/srv/c"}, {}, "access denied", start, 0, {}},
      {"add: empty list still syncs", kAdd, &kFull, {}, {}, "", start, 1, {"adding 0 excluded paths"}},
      {"add: wildcard alone is skipped, not an error", kAdd, &kFull, {"*"}, {}, "", start, 1,
       {"rejected new path exclusion"}},
      {"add: a relative path refuses the call, nothing added", kAdd, &kFull, {"/srv/c", "docs/x"}, {},
       "relative exclusion path not allowed: \"docs/x\"", start, 0, {}},
      // Reports size 0, holds gigabytes: read no further than the digest limit.
      {"add: a file of /proc is added at once", kAdd, &kFull, {"/proc/self/pagemap"}, {}, "",
       {"/proc/self/pagemap", "/srv/a", "/srv/b"}, 1, {}},
      {"add: engine sync failure is only logged", kAdd, &kFull, {"/srv/c"}, boom, "",
       {"/srv/a", "/srv/b", "/srv/c"}, 1, {"add: failed to update engine exclusions"}},
      {"remove: permitted", kRemove, &kFull, {"/srv/a"}, {}, "", {"/srv/b"}, 1, {"removing 1 excluded paths"}},
      {"remove: refused by the store", kRemove, &kNone, {"/srv/a"}, {}, "access denied", start, 0, {}},
      {"remove: unknown text changes nothing", kRemove, &kFull, {"/srv/zz"}, {}, "", start, 1, {}},
      {"remove: exact text only", kRemove, &kFull, {"/SRV/A"}, {}, "", start, 1, {}},
      {"remove: engine sync failure is only logged", kRemove, &kFull, {"/srv/b"}, boom, "", {"/srv/a"}, 1,
       {"remove: failed to update engine exclusions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same list.
    ASSERT_FALSE(settings_->RemoveExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal,
                                                UserList()));
    ASSERT_FALSE(
        settings_->AddExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal, start).error);
    scan_.syncs = 0;
    scan_.sync_error = c.sync_error;
    ClearLog();

    base::Error err;
    services::Empty empty;
    services::ExcludedPaths got;
    switch (c.op) {
      case kGet: err = agent_->GetExcludedPaths(*c.caller, services::Empty(), &got); break;
      case kAdd: err = agent_->AddExcludedPaths(*c.caller, Request(c.paths), &empty); break;
      case kRemove: err = agent_->RemoveExcludedPaths(*c.caller, Request(c.paths), &empty); break;
    }
    EXPECT_EQ(err.Text(), c.want_error);
    if (c.op == kGet) {
      EXPECT_EQ(std::vector<std::string>(got.paths().begin(), got.paths().end()), c.want_list);
    } else {
      EXPECT_EQ(UserList(), c.want_list);
    }
    EXPECT_EQ(scan_.syncs.load(), c.want_syncs);
    for (const std::string& m : c.want_logs) EXPECT_TRUE(Logged(m)) << m << "\n" << Log();
    // The store refuses; the operation adds no refusal line of its own.
    EXPECT_EQ(Log().find("denied"), std::string::npos) << Log();
  }
}

// A call that has ended (client gone, agent stopping) stops reading files
// for their digests and adds nothing.
TEST_F(ExclusionOps, AnEndedCallAddsNothing) {
  base::Context done;
  done.Cancel();
  const services::RequestContext ended("ui-full", done);
  services::Empty e;
  base::Error err = agent_->AddExcludedPaths(ended, Request({"/proc/self/maps"}), &e);
  EXPECT_TRUE(err.Is(base::ErrCancelled())) << err.Text();
  EXPECT_TRUE(UserList().empty());
  EXPECT_EQ(scan_.syncs.load(), 0);
}

// The change is stored, not only held in memory: a store opened again on
// the same records sees it.
TEST_F(ExclusionOps, AddedPathsPersist) {
  services::Empty e;
  ASSERT_FALSE(agent_->AddExcludedPaths(kFull, Request({"/data/keep"}), &e));
  auto again = services::SettingsStore::Open(storage_.get(), logger_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal),
            std::vector<std::string>{"/data/keep"});
}

}  // namespace
}  // namespace tavro::agent
