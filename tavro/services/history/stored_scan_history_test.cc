/*
 * Scan history behaviour is pinned at two levels. The contract tests run the same expectations on
 * the stored history and on the fake through the ScanHistory interface; the fixture tests then
 * plant files in a real store folder to check the on-disk form, records that cannot be decoded and
 * a failing delete. Both levels use a fake clock, so ages are exact to the nanosecond. A
 * base::Error tests true when it holds an error, so ASSERT_FALSE on a call means that it
 * succeeded.
 */
#include "tavro/services/history/stored_scan_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/history/testing/history_contract.h"
#include "tavro/services/schema/errors.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

// Besides the id, only the start varies between callers, because pruning judges a record by
// nothing else.
ScanRecord Report(const std::string& id, base::Time start) {
  ScanRecordBuilder b(id, "1.0");
  ScanRecordPtr r = b.Build();
  r->start = start;
  r->duration = 3s;
  return *r;
}

// Ids are kept in visiting order, so comparing the result also checks the order of the walk. With
// err left null a walk error goes unseen and only the ids gathered so far come back.
std::vector<std::string> ListedIds(ScanHistory& h, base::Error* err = nullptr) {
  std::vector<std::string> ids;
  base::Error e = h.List([&](const ScanRecordPtr& r) {
    ids.push_back(r->id);
    return base::Error();
  });
  if (err != nullptr) *err = e;
  return ids;
}

// The stored history and the fake give the same answers.
using ScanHistoryContract = testing::HistoryContract<ScanHistoryKind, &NewScanHistory>;

TEST_P(ScanHistoryContract, SaveGetListDelete) {
  ScanHistory& h = *history_;
  // Saved out of order, so the sorted list below shows that the walk goes by id and not by time of
  // saving.
  for (const char* id : {"7ffc", "7ffa", "7ffb"}) ASSERT_FALSE(h.Save(Report(id, clock_.Now())));
  EXPECT_EQ(ListedIds(h), (std::vector<std::string>{"7ffa", "7ffb", "7ffc"}));

  // Saving again replaces the record.
  ScanRecord changed = Report("7ffb", clock_.Now());
  changed.def_version = "2.0";
  ASSERT_FALSE(h.Save(changed));
  auto got = h.Get("7ffb");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->def_version, "2.0");

  auto missing = h.Get("7fff");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrScanNotFound()));
  EXPECT_EQ(missing.error().Text(), "scan not found");

  EXPECT_FALSE(h.Delete("7ffb"));
  EXPECT_FALSE(h.Delete("7ffb"));  // absent: no error
  EXPECT_EQ(ListedIds(h), (std::vector<std::string>{"7ffa", "7ffc"}));

  // A visitor error ends the walk and comes back unchanged.
  const base::Error stop = base::Error::New("stop");
  int visited = 0;
  base::Error err = h.List([&](const ScanRecordPtr&) {
    ++visited;
    return stop;
  });
  EXPECT_EQ(err, stop);
  // Two records are left at this point, so a count of 1 proves that the walk stopped early.
  EXPECT_EQ(visited, 1);
  h.Close();
}

TEST_P(ScanHistoryContract, IdsStopWithEndOfEnumeration) {
  ScanHistory& h = *history_;
  for (const char* id : {"b", "a", "c"}) ASSERT_FALSE(h.Save(Report(id, clock_.Now())));
  struct Case {
    std::string stop_at;  // "" never stops
    std::vector<std::string> visited;
    bool eoe;
  };
  // The visitor still sees the id it stops at: stopping at "b" visits a and b but not c.
  const Case cases[] = {
      {"", {"a", "b", "c"}, false},
      {"a", {"a"}, true},
      {"b", {"a", "b"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> visited;
    base::Error err = h.Ids([&](const std::string& id) {
      visited.push_back(id);
      // True ends the walk, which then returns EOE; a walk that runs out by itself returns no
      // error.
      return id == c.stop_at;
    });
    EXPECT_EQ(visited, c.visited) << c.stop_at;
    if (c.eoe) {
      EXPECT_TRUE(err.Is(EOE())) << c.stop_at;
      EXPECT_EQ(err.Text(), "end of enumeration");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

// Age counts from the start of the scan; a report that started exactly at
// the deadline stays.
TEST_P(ScanHistoryContract, PruneByStart) {
  ScanHistory& h = *history_;
  const base::Time now = clock_.Now();
  ASSERT_FALSE(h.Save(Report("at-deadline", now.Add(-24h))));
  // One nanosecond past the limit is the smallest age that expires, so this record and "long-ago"
  // make up the count of 2.
  ASSERT_FALSE(h.Save(Report("just-before", now.Add(-24h - 1ns))));
  ASSERT_FALSE(h.Save(Report("long-ago", now.Add(-240h))));
  ASSERT_FALSE(h.Save(Report("recent", now.Add(-1h))));
  auto n = h.Prune(24h);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ListedIds(h), (std::vector<std::string>{"at-deadline", "recent"}));
  // The fake clock has not moved, so the survivors are still within the limit and a second run
  // removes nothing.
  auto none = h.Prune(24h);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

// Bool() supplies false and true; the fixture builds the stored history for false and the fake for
// true.
INSTANTIATE_TEST_SUITE_P(StoredAndFake, ScanHistoryContract, ::testing::Bool(), testing::StoredOrFake);

// Gives each test a file store in its own temporary folder and a history that logs to memory, so
// that tests can plant files and read the log back.
class StoredScanHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::NewFsStorage(tmp_.Path("store"), log::Logger());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
    history_ = std::make_unique<StoredScanHistory>(store_.get(), log::Logger(writer_, {}), &clock_);
  }
  // The extension is part of the name passed in, so tests can address files of any form in the
  // area's folder.
  std::string File(const std::string& name) { return tmp_.Path("store/scnhst/" + name); }

  // Members are destroyed in reverse order, so the history goes before the store and clock it
  // points to, and the folder goes last.
  TempDir tmp_{"tavro-scnhst"};
  std::shared_ptr<log::MemoryWriter> writer_ = std::make_shared<log::MemoryWriter>();
  base::FakeClock clock_{base::Time::FromUnix(1'700'000'000)};
  std::unique_ptr<storage::FsStorage> store_;
  std::unique_ptr<StoredScanHistory> history_;
};

TEST_F(StoredScanHistoryTest, OneRecordPerScanInTheScanArea) {
  ScanRecord r = Report("7ffe", base::Time::FromUnix(1'700'000'000));
  r.threats["e1"] = std::make_shared<DetectedThreat>();
  r.threats["e1"]->event.set_id("e1");
  ASSERT_FALSE(history_->Save(r));
  // The file must hold exactly the text ToJson writes, with nothing added by the store.
  base::JsonWriter w;
  r.ToJson(w);
  EXPECT_EQ(ReadFile(File("7ffe.json")), w.Finish());
  auto back = history_->Get("7ffe");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->threats.at("e1")->event.id(), "e1");
}

// One record that cannot be read does not stop listing, ids or pruning: it
// is passed over and named in the log once, however often the area is
// walked. Get of it still reports why it cannot be read.
TEST_F(StoredScanHistoryTest, UndecodableRecordsAreSkippedAndLoggedOnce) {
  const base::Time now = clock_.Now();
  ASSERT_FALSE(history_->Save(Report("a-old", now.Add(-48h))));
  ASSERT_FALSE(history_->Save(Report("d-new", now)));
  // Well-formed JSON whose Start is a number still fails to decode; the next two files cover
  // cut-off and empty text.
  WriteFile(File("b-broken.json"), "{\"Id\": \"b-broken\", \"Start\": 17}");
  WriteFile(File("c-truncated.json"), "{\"Id\": ");
  WriteFile(File("c-zero.json"), "");
  // Saved as raw bytes, not JSON: like "stray" it is missing from the ids below, yet both are
  // named in the log.
  ASSERT_FALSE(store_->Save(storage::StoreType::kScnhst, "c-raw", storage::Bytes{"\x01\x02"}));
  WriteFile(File("stray"), "not a record");

  // The second round would log each bad record again if the history did not remember them.
  for (int round = 0; round < 2; ++round) {
    base::Error err;
    EXPECT_EQ(ListedIds(*history_, &err), (std::vector<std::string>{"a-old", "d-new"}));
    EXPECT_FALSE(err) << err.Text();
  }
  std::vector<std::string> ids;
  EXPECT_FALSE(history_->Ids([&](const std::string& id) {
    ids.push_back(id);
    return false;
  }));
  // Ids does not depend on whether a record decodes, so the three broken .json files appear.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-old", "b-broken", "c-truncated", "c-zero", "d-new"}));

  auto n = history_->Prune(24h);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // Only "a-old", at 48h, is past the limit; the broken records are passed over and not counted.
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(history_->Get("b-broken").error());

  std::vector<std::string> skipped;
  for (const auto& line : writer_->Lines()) {
    if (line.find("skipping undecodable record") == std::string::npos) continue;
    auto j = nlohmann::json::parse(line);
    skipped.push_back(j.at("key").get<std::string>());
    EXPECT_EQ(j.at("lvl"), "warn") << line;
    EXPECT_EQ(j.at("area"), "scnhst") << line;
    EXPECT_TRUE(j.contains("error")) << line;
  }
  // Sorted because the order of logging is not under test; a record logged twice would appear
  // twice and fail the match.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"b-broken", "c-raw", "c-truncated", "c-zero", "stray"}));
  EXPECT_NE(writer_->Text().find("located expired scan reports"), std::string::npos);
}

// A store that fails to delete stops pruning with its error (a folder
// where the raw record would be cannot be unlinked, even by root).
TEST_F(StoredScanHistoryTest, PruneStopsAtTheFirstDeleteError) {
  ASSERT_FALSE(history_->Save(Report("old", clock_.Now().Add(-48h))));
  // The folder takes the name of the record's raw form, so deleting "old" fails there although
  // old.json is an ordinary file.
  ASSERT_EQ(::mkdir(File("old.bin").c_str(), 0700), 0);
  auto n = history_->Prune(24h);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Text().find("remove"), std::string::npos) << n.error().Text();
}

}  // namespace
}  // namespace tavro::services
