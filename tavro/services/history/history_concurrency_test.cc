// Histories shared by scan workers, remediation, RPC handlers and pruning at
// once: every record read is whole, a report is saved while its threats
// change under their locks, and one unreadable record is reported once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/history/stored_ap_history.h"
#include "tavro/services/history/stored_scan_history.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

using namespace std::chrono_literals;

TEST(HistoryConcurrencyTest, SavesListsAndRemediationTogether) {
  base::testing::TempDir tmp("tavro-histories");
  auto store = storage::NewFsStorage(tmp.Path("store"), log::Logger());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto writer = std::make_shared<log::MemoryWriter>();
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000));
  StoredScanHistory scans((*store).get(), log::Logger(writer, {}), &clock);
  StoredApHistory detections((*store).get(), log::Logger(writer, {}), &clock);
  base::testing::WriteFile(tmp.Path("store/scnhst/broken.json"), "{");

  // One report whose threats remediation changes while it is saved.
  ScanRecordBuilder builder("shared", "1.0", &clock);
  builder.OnStart();
  for (int i = 0; i < 8; ++i) {
    ScanEvent e;
    e.set_id("t" + std::to_string(i));
    e.set_type(Process);
    e.set_action(Quarantine);
    builder.OnThreat(e);
  }
  ScanRecordPtr shared = builder.Build();

  constexpr int kRounds = 40;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // remediation: changes threats under their locks
    for (int r = 0; r < kRounds; ++r) {
      for (auto& [id, t] : shared->threats) {
        std::lock_guard lock(t->mu);
        t->event.set_action(r % 2 ? Delete : Quarantine);
        t->event.set_result(r % 2 ? Failed : Success);
      }
    }
  });
  threads.emplace_back([&] {  // the scan manager saves the shared report
    for (int r = 0; r < kRounds; ++r) {
      if (scans.Save(*shared)) failed = true;
    }
  });
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {  // workers saving reports and detections
      for (int r = 0; r < kRounds; ++r) {
        ScanRecordBuilder b("w" + std::to_string(w) + "-" + std::to_string(r), "1.0", &clock);
        if (scans.Save(*b.Build())) failed = true;
        ApEvent e;
        e.set_id("same");  // both workers save the same detection
        e.set_at(w);
        if (detections.Save(e)) failed = true;
      }
    });
  }
  for (int l = 0; l < 3; ++l) {
    threads.emplace_back([&] {  // clients listing while everything changes
      for (int r = 0; r < kRounds; ++r) {
        base::Error err = scans.List([&](const ScanRecordPtr& rec) {
          if (rec->id.empty()) failed = true;
          (void)rec->Summary();
          return base::Error();
        });
        if (err) failed = true;
        if (detections.List([](const ApEvent&) { return base::Error(); })) failed = true;
        if (scans.Ids([](const std::string&) { return false; })) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);

  auto got = scans.Get("shared");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->threats.size(), 8u);
  auto same = detections.Get("same");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->at() == 0 || same->at() == 1);

  int reported = 0;
  for (const auto& line : writer->Lines()) reported += line.find("skipping undecodable record") != std::string::npos;
  EXPECT_EQ(reported, 1);
}

// A detection's map is read by reflection on every save (its strings are
// checked before they are written), and reflection on a const message
// rebuilds the map's mirror: one event saved from several threads at once,
// as the same detection is saved by a worker and by remediation.
TEST(HistoryConcurrencyTest, OneDetectionWithMetaSavedFromSeveralThreads) {
  base::testing::TempDir tmp("tavro-histories");
  auto store = storage::NewFsStorage(tmp.Path("store"), log::Logger());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000));
  StoredApHistory detections((*store).get(), log::Logger(), &clock);

  ApEvent event;
  event.set_id("with-meta");
  event.set_object("/tmp/eicar.com");
  event.set_threat("EICAR-Test-File");
  (*event.mutable_meta())["rem_qid"] = "q-1";
  (*event.mutable_meta())["rem_at"] = "1700000000";
  (*event.mutable_meta())["pid"] = "42";
  const ApEvent& shared = event;

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int r = 0; r < 20; ++r) {
        if (detections.Save(shared)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);

  auto got = detections.Get("with-meta");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->meta().size(), 3u);
  EXPECT_EQ(got->meta().at("rem_qid"), "q-1");
  EXPECT_EQ(got->meta().at("pid"), "42");
}

}  // namespace
}  // namespace tavro::services
