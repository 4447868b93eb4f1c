/*
 * Runs common expectations against both the stored history and its fake, then checks what only the
 * stored one has: the text of its files, its handling of records it cannot decode, and times at
 * the ends of the integer range. Events come from one helper with fixed values, and a fake clock
 * makes the pruning limits exact.
 */
#include "tavro/services/history/stored_ap_history.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/history/testing/history_contract.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/testing/samples.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

// The golden file of the full event holds these values, so changing one here means changing that
// file too.
ApEvent Detection(const std::string& id, int64_t at) {
  ApEvent e;
  e.set_id(id);
  e.set_at(at);
  e.set_by("4242");
  e.set_object("/Users/a/Downloads/eicar.com");
  e.set_type(File);
  e.set_threat("EICAR-Test-File");
  e.set_action(Quarantine);
  e.set_candisinfect(true);
  (*e.mutable_meta())["md5"] = "44d88612fea8a8f36de82e1278abb02f";
  (*e.mutable_meta())["sha256"] = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
  (*e.mutable_meta())["pid"] = "4242";
  (*e.mutable_meta())["rem_at"] = "1700000001";
  (*e.mutable_meta())["rem_qid"] = "q-1";
  e.set_threatcategory(1);
  e.set_threatseverity(3);
  e.set_defversion("2026.12.17.1");
  return e;
}

// Returning an empty error lets the walk go on to the next event. The ids keep the order in which
// they were visited, which the callers compare.
std::vector<std::string> ListedIds(ApHistory& h) {
  std::vector<std::string> ids;
  base::Error err = h.List([&](const ApEvent& e) {
    ids.push_back(e.id());
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return ids;
}

using ApHistoryContract = testing::HistoryContract<ApHistoryKind, &NewApHistory>;

TEST_P(ApHistoryContract, SaveGetListDeleteIds) {
  ApHistory& h = *history_;
  // Saved out of order on purpose, so that the listing must sort by id to pass.
  for (const char* id : {"7ffc", "7ffa", "7ffb"}) ASSERT_FALSE(h.Save(Detection(id, 1)));
  EXPECT_EQ(ListedIds(h), (std::vector<std::string>{"7ffa", "7ffb", "7ffc"}));

  ApEvent decided = Detection("7ffb", 1);
  decided.set_action(Delete);
  ASSERT_FALSE(h.Save(decided));
  auto got = h.Get("7ffb");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->action(), Delete);

  auto missing = h.Get("7fff");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrApEventNotFound()));
  EXPECT_EQ(missing.error().Text(), "ap event not found");

  std::vector<std::string> visited;
  // Here true means stop, unlike List, whose visitor returns an error. The walk ends after the
  // first id, and Ids reports that early end as EOE instead of success.
  base::Error err = h.Ids([&](const std::string& id) {
    visited.push_back(id);
    return true;
  });
  EXPECT_TRUE(err.Is(EOE()));
  EXPECT_EQ(visited, std::vector<std::string>{"7ffa"});

  EXPECT_FALSE(h.Delete("7ffa"));
  // Deleting an id that is no longer there is not an error.
  EXPECT_FALSE(h.Delete("7ffa"));
  EXPECT_EQ(ListedIds(h), (std::vector<std::string>{"7ffb", "7ffc"}));
}

// A day's age keeps a detection made a day minus two seconds ago and deletes
// one made a day and two seconds ago.
TEST_P(ApHistoryContract, PruneByTheTimeOfDetection) {
  ApHistory& h = *history_;
  const int64_t now = clock_.Now().Unix();
  ASSERT_FALSE(h.Save(Detection("kept", now - 86400 + 2)));
  // Exactly a day old: only events before the deadline expire, so this one stays.
  ASSERT_FALSE(h.Save(Detection("deadline", now - 86400)));
  ASSERT_FALSE(h.Save(Detection("expired", now - 86400 - 2)));
  auto n = h.Prune(24h);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(ListedIds(h), (std::vector<std::string>{"deadline", "kept"}));
}

// The two values of the parameter run each contract test twice, once per implementation.
INSTANTIATE_TEST_SUITE_P(StoredAndFake, ApHistoryContract, ::testing::Bool(), testing::StoredOrFake);

class StoredApHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::NewFsStorage(tmp_.Path("store"), log::Logger());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
    // The store was given a different logger, so the memory writer collects only what the history
    // logs.
    history_ = std::make_unique<StoredApHistory>(store_.get(), log::Logger(writer_, {}), &clock_);
  }
  // An area is a directory of the store and a record is a file named after its id. In this
  // fixture's tests the name hides the object type File.
  std::string File(const std::string& name) { return tmp_.Path("store/aphst/" + name); }

  TempDir tmp_{"tavro-aphst"};
  std::shared_ptr<log::MemoryWriter> writer_ = std::make_shared<log::MemoryWriter>();
  base::FakeClock clock_{base::Time::FromUnix(1'700'000'000)};
  // The clock and the store are declared before the history, which points to both, so they are
  // destroyed after it.
  std::unique_ptr<storage::FsStorage> store_;
  std::unique_ptr<StoredApHistory> history_;
};

// The stored detection equals its golden file; a detection with action Skip
// has no "action" key.
TEST_F(StoredApHistoryTest, GoldenRecords) {
  ApEvent skipped = Detection("7ff1", 1'700'000'000);
  skipped.set_action(Skip);
  skipped.clear_meta();
  const struct {
    std::string name;
    ApEvent event;
  } cases[] = {{"ap_event_full", Detection("7ff0", 1'700'000'000)}, {"ap_event_skip", skipped}};
  for (const auto& c : cases) {
    ASSERT_FALSE(history_->Save(c.event));
    const std::string got = ReadFile(File(c.event.id() + ".json"));
    EXPECT_EQ(got, testing::Golden(c.name + ".json", got)) << c.name;
    auto back = history_->Get(c.event.id());
    ASSERT_TRUE(back.ok());
    // The skipped event also comes back equal, so a missing "action" key must read as Skip.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, c.event)) << c.name;
  }
  EXPECT_EQ(ReadFile(File("7ff1.json")).find("\"action\""), std::string::npos);
}

TEST_F(StoredApHistoryTest, UndecodableRecordsAreSkippedAndLoggedOnce) {
  const int64_t now = clock_.Now().Unix();
  ASSERT_FALSE(history_->Save(Detection("a", now - 3 * 86400)));
  ASSERT_FALSE(history_->Save(Detection("c", now)));
  // Written past Save, which could not produce it: the JSON is well formed, but "at" is a text
  // where a number belongs.
  WriteFile(File("b.json"), "{\"at\": \"yesterday\"}");
  // Three listings and the prune below meet the bad record four times, yet only one log line is
  // expected. It must not stop a walk or count as pruned.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(ListedIds(*history_), (std::vector<std::string>{"a", "c"}));
  auto n = history_->Prune(24h);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(ListedIds(*history_), std::vector<std::string>{"c"});

  int skipped = 0;
  for (const auto& line : writer_->Lines()) {
    if (line.find("skipping undecodable record") == std::string::npos) continue;
    ++skipped;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("key"), "b");
    EXPECT_EQ(j.at("area"), "aphst");
  }
  EXPECT_EQ(skipped, 1);
  EXPECT_NE(writer_->Text().find("located expired ap events"), std::string::npos);
}

// A detection time at the far ends of the integer range prunes without
// overflow.
TEST_F(StoredApHistoryTest, ExtremeTimes) {
  ASSERT_FALSE(history_->Save(Detection("max", std::numeric_limits<int64_t>::max())));
  ASSERT_FALSE(history_->Save(Detection("min", std::numeric_limits<int64_t>::min())));
  // The smallest duration is negative, about minus 292 years, and cannot be negated in 64 bits. It
  // puts the deadline far in the future, where "min" still lies before it and "max" beyond it.
  auto n = history_->Prune(std::chrono::nanoseconds::min());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(ListedIds(*history_), std::vector<std::string>{"max"});
}

}  // namespace
}  // namespace tavro::services
