// Quarantine updates from many callers at once: the handler holds no lock
// of its own, so the same entry races at the store and exactly one caller
// wins; different entries restored with their exclusions all arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "tavro/agent/quarantine_handler.h"
#include "tavro/agent/testing/agent_over_stores.h"

namespace tavro::agent {
namespace {

using testing::kFull;
using Action = services::QuarantineUpdateRequest_Action;

// Fixture that puts files into quarantine directly through the store but sends updates through the
// agent front, so the threads of a test compete in the update path alone.
class QuarantineRace : public testing::AgentOverStores {
 protected:
  std::string Quarantined(const std::string& name) {
    const std::string path = dir_.Write("watch/" + name, "payload " + name);
    auto id = quarantine_->Quarantine(path, "EICAR-Test-File");
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }
  // Runs on the worker threads. Request and response are locals, so the threads share only the
  // agent and the stores behind it. A lost race must show up in the result's reason, not as an
  // error of the whole call, so the expectation holds for losers too.
  services::QuarantineUpdateResponse Update(const std::string& id, Action action) {
    services::QuarantineUpdateRequest req;
    auto* u = req.add_updates();
    u->set_entryid(id);
    u->set_action(action);
    services::QuarantineUpdateResponse resp;
    EXPECT_FALSE(agent_->UpdateQuarantine(kFull, req, &resp));
    return resp;
  }
};

TEST_F(QuarantineRace, OneWinnerPerEntry) {
  constexpr int kThreads = 8;
  const std::string id = Quarantined("a.bin");
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      // Odd threads restore and even ones delete, four of each, so either kind of update may win.
      auto resp = Update(id, i % 2 ? services::QuarantineUpdateRequest_Action_Restore
                                   : services::QuarantineUpdateRequest_Action_Delete);
      // A response that is neither a success nor a failure with a reason adds to neither counter,
      // and the totals below then do not reach 1 and 7.
      if (resp.results_size() == 1 && resp.results(0).succeeded()) {
        won++;
      } else if (resp.results_size() == 1 && !resp.results(0).reason().empty()) {
        lost++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kThreads - 1);
  EXPECT_FALSE(quarantine_->Get(id).ok());
  // Restored whole or deleted, never a torn file.
  auto text = base::ReadFile(dir_.Path("watch/a.bin"));
  // No file is fine here: that is the outcome when a delete won.
  if (text.ok()) {
    EXPECT_EQ(*text, "payload a.bin");
  }
}

TEST_F(QuarantineRace, RestoreIgnoreOfManyEntriesKeepsEveryExclusion) {
  constexpr int kEntries = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; i++) ids.push_back(Quarantined("f" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const std::string& id : ids) {
    // The id is copied into the lambda, so the thread does not depend on the loop's reference.
    threads.emplace_back([&, id] {
      auto resp = Update(id, services::QuarantineUpdateRequest_Action_RestoreIgnore);
      if (resp.results_size() == 1 && resp.results(0).succeeded()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kEntries);
  // The threads finish in any order, but the list is compared with a sorted one, so the settings
  // store has to return the paths sorted.
  std::vector<std::string> excluded =
      settings_->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal);
  std::vector<std::string> want;
  for (int i = 0; i < kEntries; i++) want.push_back(dir_.Path("watch/f" + std::to_string(i)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(excluded, want);
  // One scan sync per added exclusion: 8 entries give 8, none merged or skipped.
  EXPECT_EQ(scan_.syncs.load(), kEntries);
}

}  // namespace
}  // namespace tavro::agent
