/*
 * Runs whole upload passes from a stored history to the fixture's gateway and checks three things
 * after each: which ids the gateway recorded, where the kAp mark stands and what was logged. A
 * test stores detections, sets gateway.answer to choose the status of each send, and runs Pass.
 * Pass makes a work with no failure memory, so the test about repeated failures uses
 * NewApSyncFactory instead. An error value is true when something went wrong, so
 * ASSERT_FALSE(Pass()) means the pass succeeded.
 */
#include "tavro/cloud/upload/ap_sync.h"

#include <gtest/gtest.h>

#include "tavro/cloud/map_model.h"
#include "tavro/cloud/upload/upload_test_fixture.h"
#include "tavro/version/build_info.h"

namespace tavro::cloud::upload {
namespace {

using testing::Unavailable;
using Ids = std::vector<std::string>;

// Detection ids fall as detections are made: "ffff0003" is older than
// "ffff0002".
services::ApEvent Detection(const std::string& id, int64_t at = 1700000000) {
  // Metadata and definitions version stay unset; tests that are about them add their own.
  services::ApEvent e;
  e.set_id(id);
  e.set_at(at);
  e.set_by("/usr/bin/curl");
  e.set_object("/home/ann/eicar.com");
  e.set_threat("EICAR-Test-File");
  e.set_action(services::Quarantine);
  // Category and severity differ on purpose, so a message that swapped the two would be noticed.
  e.set_threatcategory(3);
  e.set_threatseverity(4);
  return e;
}

// A history whose Get fails for one id (a record that cannot be decoded).
class BrokenApHistory final : public services::ApHistory {
 public:
  BrokenApHistory(services::ApHistory& inner, std::string broken) : inner_(inner), broken_(std::move(broken)) {}
  // Does nothing, because the inner history belongs to the fixture and is used after this wrapper.
  void Close() override {}
  base::Error Save(const services::ApEvent& e) override { return inner_.Save(e); }
  base::Error List(const services::ApEventVisitor& v) override { return inner_.List(v); }
  // Still lists the broken id, so the pass meets it among the pending ones and fails only when it
  // loads the record.
  base::Error Ids(const services::HistoryIdVisitor& v) override { return inner_.Ids(v); }
  base::Result<services::ApEvent> Get(const std::string& id) override {
    if (id == broken_) return base::Error::New("invalid character in record");
    return inner_.Get(id);
  }
  base::Error Delete(const std::string& id) override { return inner_.Delete(id); }
  base::Result<int> Prune(std::chrono::nanoseconds d) override { return inner_.Prune(d); }

 private:
  services::ApHistory& inner_;
  std::string broken_;
};

struct ApSyncTest : testing::UploadFixture, ::testing::Test {
  // Errors from making the work and from running it come back the same way, so a caller that cares
  // looks at the log.
  base::Error Pass() {
    auto work = ApSyncWork::New(log.logger, &device);
    if (!work.ok()) return work.error();
    return (*work)->Execute(*client, *state, core);
  }
  void Store(const Ids& ids) {
    for (const auto& id : ids) ASSERT_FALSE(ap.Save(Detection(id)));
  }
  std::string Mark() { return state->LastSync(SyncType::kAp); }
};

// An empty pass still ends with its summary line, with both counts at zero.
TEST_F(ApSyncTest, EmptyHistorySendsNothing) {
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(gateway.ApIds().empty());
  const auto* done = Find("ap event sync complete");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ((*done)["sent"], 0);
  EXPECT_EQ((*done)["failed"], 0);
}

TEST_F(ApSyncTest, SendsOldestFirstAndMovesTheMark) {
  Store({"ffff0003", "ffff0002", "ffff0001"});
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0003", "ffff0002", "ffff0001"}));
  EXPECT_EQ(Mark(), "ffff0001");
  // The mark survives in the stored record.
  EXPECT_EQ(Make(DefaultConfig())->LastSync(SyncType::kAp), "ffff0001");

  // Only what was recorded since goes next time.
  Store({"ffff0000"});
  // The list holds four ids after two passes, so the three accepted earlier were not sent again.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0003", "ffff0002", "ffff0001", "ffff0000"}));
}

TEST_F(ApSyncTest, AFailedSendEndsThePassAndIsRetriedFirst) {
  // The second of three fails: the third must not move the mark past it.
  Store({"ffff0003", "ffff0002", "ffff0001"});
  gateway.answer = [](const std::string& id) { return id == "ffff0002" ? Unavailable() : grpc::Status::OK; };
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0003"}));
  EXPECT_EQ(Mark(), "ffff0003");
  const auto* stopped = Find("ap event sync stopped at a failed send");
  ASSERT_NE(stopped, nullptr);
  // The failed ffff0002 and ffff0001, which was not tried.
  EXPECT_EQ((*stopped)["left"], 2);
  EXPECT_EQ((*stopped)["id"], "ffff0002");
  EXPECT_EQ((*Find("ap event sync complete"))["failed"], 1);

  // With no answer function the gateway accepts everything.
  gateway.answer = nullptr;
  ASSERT_FALSE(Pass());
  // The second pass starts with the detection that failed, and ffff0003 is not repeated because
  // the mark stands on it.
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0003", "ffff0002", "ffff0001"}));
  EXPECT_EQ(Mark(), "ffff0001");
}

TEST_F(ApSyncTest, AGatewayThatRefusesEverythingLeavesTheMark) {
  Store({"ffff0002", "ffff0001"});
  int calls = 0;
  gateway.answer = [&](const std::string&) {
    ++calls;
    return grpc::Status(grpc::INTERNAL, "no");
  };
  ASSERT_FALSE(Pass());  // the pass itself succeeds, as the loop expects
  // Two detections are waiting but only one call is made: INTERNAL stops a first pass at once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Mark(), "");
}

// What a failed send of the middle of three detections does over the
// passes: a gateway away stops every pass at it; a refusal for what it is
// passes it over at once; anything else passes it over once it has
// stopped kMaxFailedPasses passes in a row.
TEST_F(ApSyncTest, EachFailedSendEitherStopsThePassOrPassesTheDetectionOver) {
  struct Case {
    grpc::StatusCode code;
    int passed_over_at;  // the pass that passes it over; 0: never
  };
  const Case cases[] = {
      {grpc::UNAVAILABLE, 0},         {grpc::DEADLINE_EXCEEDED, 0}, {grpc::CANCELLED, 0},
      {grpc::UNAUTHENTICATED, 0},     {grpc::INVALID_ARGUMENT, 1},  {grpc::FAILED_PRECONDITION, 1},
      {grpc::OUT_OF_RANGE, 1},        {grpc::RESOURCE_EXHAUSTED, 1}, {grpc::INTERNAL, kMaxFailedPasses},
      {grpc::UNKNOWN, kMaxFailedPasses},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Ids of their own per case, after the mark of the case before.
    char older[16], middle[16], newer[16];
    // Gives fff99003, fff99002 and fff99001 for the first case and fff98003 and so on for the
    // next. Smaller ids are newer, so each case lies after the mark the previous one left.
    std::snprintf(older, sizeof older, "fff%02d003", 99 - n);
    std::snprintf(middle, sizeof middle, "fff%02d002", 99 - n);
    std::snprintf(newer, sizeof newer, "fff%02d001", 99 - n);
    ++n;
    Store({older, middle, newer});
    const std::string refused = middle;
    gateway.answer = [&](const std::string& id) {
      return id == refused ? grpc::Status(c.code, "no") : grpc::Status::OK;
    };
    // The gateway keeps its records across cases, so only the growth since this point is compared.
    const size_t before = gateway.ApIds().size();
    // A new factory per case starts with an empty failure memory, while all passes of the case
    // share it. Failures of one status code thus cannot count towards the next.
    auto factory = NewApSyncFactory(&device);
    // One pass more than the limit, to show that a detection passed over stays passed over.
    for (int pass = 1; pass <= kMaxFailedPasses + 1; ++pass) {
      // Find must see the lines of this pass only, or the line of an earlier pass would satisfy
      // it.
      log.sink->Clear();
      auto work = factory(log.logger);
      ASSERT_TRUE(work.ok());
      ASSERT_FALSE((*work)->Execute(*client, *state, core));
      // INVALID_ARGUMENT is over from pass 1, so the mark reaches `newer` and two detections are
      // recorded. INTERNAL keeps the mark on `older` with one recorded until pass
      // kMaxFailedPasses. UNAVAILABLE stays that way throughout.
      const bool over = c.passed_over_at != 0 && pass >= c.passed_over_at;
      EXPECT_EQ(Mark(), over ? newer : older) << "pass " << pass;
      EXPECT_EQ(gateway.ApIds().size() - before, over ? 2u : 1u) << "pass " << pass;
      const auto* line = Find("upload passed over: the gateway will not take it");
      // The line belongs to the one pass that gives up. A value of 0 matches no pass, because
      // passes count from 1.
      if (pass == c.passed_over_at) {
        ASSERT_NE(line, nullptr) << "pass " << pass;
        EXPECT_EQ((*line)["lvl"], "error");
        EXPECT_EQ((*line)["id"], refused);
        EXPECT_GT((*line)["size"].get<int64_t>(), 100);
        EXPECT_EQ((*line)["status"], static_cast<int>(c.code));
      } else {
        EXPECT_EQ(line, nullptr) << "pass " << pass;
      }
    }
    // The lambda holds references to this iteration's variables, so it is removed before they go
    // out of scope.
    gateway.answer = nullptr;
    // The refused detection never reached the gateway's records.
    for (const std::string& id : gateway.ApIds()) EXPECT_NE(id, refused);
    // A status that is never passed over leaves `middle` and `newer` pending. Setting the mark by
    // hand keeps them out of the next case.
    state->SetLastSync(SyncType::kAp, newer);
  }
}

TEST_F(ApSyncTest, ADetectionLargerThanTheChannelTakesIsPassedOverUnsent) {
  // The metadata value added below is as long as the limit by itself, so the other fields take the
  // message over it.
  services::ApEvent big = Detection("ffff0002");
  (*big.mutable_meta())["blob"] = std::string(kChannelMessageLimit, 'x');
  ASSERT_FALSE(ap.Save(big));
  Store({"ffff0003", "ffff0001"});
  int calls = 0;
  gateway.answer = [&](const std::string&) {
    ++calls;
    return grpc::Status::OK;
  };
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0003", "ffff0001"}));
  // Two calls for three detections: the size is checked before sending, so the large one is not
  // offered to the gateway.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Mark(), "ffff0001");
  const auto* line = Find("upload passed over: larger than the channel limit");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["lvl"], "error");
  EXPECT_EQ((*line)["id"], "ffff0002");
  EXPECT_GT((*line)["size"].get<int64_t>(), static_cast<int64_t>(kChannelMessageLimit));
}

TEST_F(ApSyncTest, NothingGoesBeforeTheAgentIsRegistered) {
  ASSERT_FALSE(state->SetAgentIdentity(AgentIdentity{"", "site-1", ""}));
  Store({"ffff0002", "ffff0001"});
  // Waiting for registration is not an error; the pass succeeds and leaves the mark empty, so both
  // detections are still pending afterwards.
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(gateway.ApIds().empty());
  EXPECT_EQ(Mark(), "");
  EXPECT_EQ(Count("ap event sync waits for registration"), 1);

  ASSERT_FALSE(state->SetAgentIdentity(AgentIdentity{"tenant-1", "site-1", "agent-1"}));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0002", "ffff0001"}));
  // The identity is read at each pass, so detections recorded before registration carry the agent
  // id given later.
  for (const auto& m : gateway.ap) EXPECT_EQ(m.agentidentity().agentuuid(), "agent-1");
}

TEST_F(ApSyncTest, AClosedClientEndsThePassAtOnce) {
  Store({"ffff0002", "ffff0001"});
  client->Close();
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(gateway.ApIds().empty());
  // The failure from a closed client stops the pass and does not pass the detection over, so
  // nothing is lost for a later client.
  EXPECT_EQ(Mark(), "");
}

TEST_F(ApSyncTest, AnUnreadableDetectionIsSkipped) {
  Store({"ffff0003", "ffff0002", "ffff0001"});
  BrokenApHistory broken(ap, "ffff0002");
  // The work reaches the history through the core, so replacing this pointer is enough to put the
  // wrapper in its way.
  core.ap_history = &broken;
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ApIds(), (Ids{"ffff0003", "ffff0001"}));
  // The accepted ffff0001 carried the mark past the unreadable ffff0002, so later passes do not
  // come back to it.
  EXPECT_EQ(Mark(), "ffff0001");
  const auto* bad = Find("failed to get ap event");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ((*bad)["id"], "ffff0002");
  EXPECT_EQ((*Find("ap event sync complete"))["sent"], 2);
}

TEST_F(ApSyncTest, AHistoryThatCannotBeListedFailsThePass) {
  Store({"ffff0001"});
  ap.list_error = base::Error::New("store unreadable");
  // Unlike a failed send, this is returned as an error, since without the ids the pass cannot do
  // anything.
  EXPECT_TRUE(Pass());
  EXPECT_EQ(Count("failed to get pending events"), 1);
  EXPECT_TRUE(gateway.ApIds().empty());
}

TEST_F(ApSyncTest, MessageCarriesTheDetection) {
  services::ApEvent e = Detection("ffff0001", 1700000123);
  (*e.mutable_meta())["md5"] = "44d88612fea8a8f36de82e1278abb02f";
  (*e.mutable_meta())["ext"] = "";
  (*e.mutable_meta())["pid"] = "4242";
  (*e.mutable_meta())["rem_qid"] = "q-1";
  (*e.mutable_meta())["other"] = "x";
  // The five metadata keys go different ways: md5 and ext into the file trace, pid into the
  // process trace, rem_qid into the quarantine id. All five, "other" included, are also copied to
  // extattributes.
  ASSERT_FALSE(ap.Save(e));
  ASSERT_FALSE(Pass());
  ASSERT_EQ(gateway.ap.size(), 1u);
  const gw::ActiveProtectionThreat& m = gateway.ap[0];
  // Stored as 1700000123 seconds and sent in milliseconds.
  EXPECT_EQ(m.time().timestamp(), 1700000123000);
  EXPECT_EQ(m.time().timezoneoffset(), LocalOffsetTimeZoneMinutes());
  EXPECT_EQ(m.agentidentity().agentuuid(), "agent-1");
  EXPECT_EQ(m.deviceidentity().name(), "host-1");
  EXPECT_EQ(m.policyuuid(), "policy-1");
  EXPECT_EQ(m.agentversion(), version::PackageVersion().LongVersion());
  EXPECT_EQ(m.threatid(), "ffff0001");
  const gw::Threat& t = m.threat();
  EXPECT_EQ(t.name(), "EICAR-Test-File");
  EXPECT_EQ(t.severity(), 4);
  EXPECT_EQ(t.category(), 3);
  EXPECT_EQ(t.actiontaken(), gw::QUARANTINE);
  EXPECT_EQ(t.quarantineuuid(), "q-1");
  ASSERT_EQ(t.traces_size(), 2);
  EXPECT_EQ(t.traces(0).tracetype(), gw::FILE);
  // Present keys only; an empty value is copied.
  EXPECT_EQ(t.traces(0).attributes().size(), 3u);
  EXPECT_EQ(t.traces(0).attributes().at("path"), "/home/ann/eicar.com");
  EXPECT_EQ(t.traces(0).attributes().at("md5"), "44d88612fea8a8f36de82e1278abb02f");
  EXPECT_EQ(t.traces(0).attributes().at("ext"), "");
  EXPECT_EQ(t.traces(1).tracetype(), gw::PROCESS);
  // The application key and pid; the file keys do not appear in the process trace.
  EXPECT_EQ(t.traces(1).attributes().size(), 2u);
  EXPECT_EQ(t.traces(1).attributes().at("application"), "/usr/bin/curl");
  EXPECT_EQ(t.traces(1).attributes().at("pid"), "4242");
  EXPECT_EQ(t.extattributes().size(), 5u);
  EXPECT_EQ(t.extattributes().at("rem_qid"), "q-1");
}

TEST_F(ApSyncTest, DefinitionsVersionFallsBackToTheInstalledOne) {
  auto settings = services::SettingsStore::Open(store.get(), log.logger);
  ASSERT_TRUE(settings.ok());
  ASSERT_FALSE((*settings)->SetDefVersion("2026121701", clock.Now()));
  core.settings = settings->get();
  services::ApEvent own = Detection("ffff0002");
  own.set_defversion("2026010101");
  ASSERT_FALSE(ap.Save(own));
  services::ApEvent bare = Detection("ffff0001");
  // An empty process path, to check below that the application key is sent even without a value.
  bare.set_by("");
  ASSERT_FALSE(ap.Save(bare));
  ASSERT_FALSE(Pass());
  ASSERT_EQ(gateway.ap.size(), 2u);
  // Index 0 is ffff0002, the older one, which keeps its own version although a newer one is
  // installed.
  EXPECT_EQ(gateway.ap[0].defversion(), "2026010101");
  EXPECT_EQ(gateway.ap[1].defversion(), "2026121701");
  // No rem_qid, no metadata: both traces keep their first key.
  EXPECT_EQ(gateway.ap[1].threat().quarantineuuid(), "");
  EXPECT_TRUE(gateway.ap[1].threat().extattributes().empty());
  EXPECT_EQ(gateway.ap[1].threat().traces(1).attributes().at("application"), "");
}

TEST_F(ApSyncTest, NamesThatAreNotUtf8AreSentWithReplacementCharacters) {
  services::ApEvent e = Detection("ffff0001");
  // The byte c3 opens a two-byte sequence, but 28 is a plain "(" and cannot complete it. Only c3
  // is replaced, so the parenthesis survives in the expected path.
  e.set_object(std::string("/tmp/\xc3\x28.bin"));
  e.set_threat(std::string("Bad\xff"));
  ASSERT_FALSE(ap.Save(e));
  ASSERT_FALSE(Pass());
  ASSERT_EQ(gateway.ap.size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(gateway.ap[0].threat().name(), "Bad\xEF\xBF\xBD");
  EXPECT_EQ(gateway.ap[0].threat().traces(0).attributes().at("path"), "/tmp/\xEF\xBF\xBD(.bin");
  EXPECT_EQ(Mark(), "ffff0001");
  // One line for each field that was changed, the threat name and the path.
  EXPECT_EQ(Count("text is not UTF-8, sent with replacement characters"), 2);
}

TEST_F(ApSyncTest, NoDeviceIdentityNoWork) {
  // Makes the host lookup fail, which the device identity depends on; the error must surface in
  // New, before there is a work to execute.
  host->error = base::Error::New("no host name");
  auto work = ApSyncWork::New(log.logger, &device);
  EXPECT_FALSE(work.ok());
  EXPECT_EQ(Count("failed to get device identity"), 1);
}

}  // namespace
}  // namespace tavro::cloud::upload
