/*
 * Runs lists of gateway work items through RunWorkList with small works made for the test, and
 * judges by which works ran, what was logged and what reached the store. WorkFixture registers
 * factories whose works note their name in ran; StoringWorkFixture adds a work that changes the
 * cloud state and a storage wrapper that counts the saves of it. Together the tests fix the rules
 * of a list: a failed item does not stop the ones after it, state changes are saved once at the
 * end, and a cancelled context keeps the next item from starting.
 */
#include "tavro/cloud/work.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "tavro/cloud/testing/state_fixture.h"
#include "tavro/storage/storage.h"

namespace tavro::cloud {
namespace {

// The type is a plain int so that a test can send numbers without an enumerator, such as 99.
gw::AgentWork Item(int type, const std::string& id) {
  gw::AgentWork w;
  w.set_worktype(static_cast<gw::AgentWorkType>(type));
  w.set_workid(id);
  return w;
}

// Takes raw bytes instead of a message, so a test can pair a type URL with contents that do not
// match it or do not parse.
void SetParams(gw::AgentWork* w, const std::string& type_url, const std::string& bytes) {
  w->mutable_params()->set_type_url(type_url);
  w->mutable_params()->set_value(bytes);
}

// Records that it ran and fails when told to.
class RecordingWork : public Work {
 public:
  RecordingWork(std::vector<std::string>* ran, std::string name, bool fail = false)
      : ran_(ran), name_(std::move(name)), fail_(fail) {}
  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices&) override {
    // Noted before the result is chosen, so a work that fails still counts as run.
    ran_->push_back(name_);
    return fail_ ? base::Error::New("work's own failure") : base::Error();
  }

 private:
  std::vector<std::string>* ran_;
  std::string name_;
  bool fail_;
};

struct WorkFixture : testing::StateFixture {
  WorkFixture() {
    // Quick scans succeed, full scans fail.
    for (int type : {gw::QUICK_SCAN, gw::FULL_SCAN}) {
      // The factory keeps this and its works keep a pointer to ran, so the fixture must stay in
      // place while the table is in use. Each work is named after its item's id, which makes ran a
      // list of ids.
      table.Register(type, [this, type](const gw::AgentWork* item,
                                        const log::Logger&) -> base::Result<std::unique_ptr<Work>> {
        return std::unique_ptr<Work>(new RecordingWork(&ran, item->workid(), type == gw::FULL_SCAN));
      });
    }
    table.Register(gw::SET_AGENT_UUID, [this](const gw::AgentWork* item, const log::Logger& l) -> base::Result<std::unique_ptr<Work>> {
      base::Result<std::string> id = DecodeStringParam(item, l, "invalid agent id");
      // A parameter that does not decode ends here: no work is built and ran stays as it was.
      if (!id.ok()) return id.error();
      return std::unique_ptr<Work>(new RecordingWork(&ran, *id));
    });
    state = Make(DefaultConfig());
  }
  void Run(const std::vector<gw::AgentWork>& items) {
    google::protobuf::RepeatedPtrField<gw::AgentWork> list(items.begin(), items.end());
    RunWorkList(table, list, log.logger, client, *state, core);
  }
  std::vector<std::string> ran;
  WorkTable table;
  // The works in these tests ignore the client, so it is built on a null first argument.
  GatewayClient client{nullptr, [] { return std::chrono::seconds(1); }};
  std::unique_ptr<AgentState> state;
};

TEST(WorkTest, UnknownTypesFailTheItemAndTheListGoesOn) {
  WorkFixture f;
  // REINITIALIZE has a name but no entry in this table, so the log shows the name, while 14 and 99
  // appear as bare numbers.
  f.Run({Item(gw::QUICK_SCAN, "q"), Item(gw::REINITIALIZE, "r"), Item(14, "n"), Item(99, "x"), Item(gw::FULL_SCAN, "f"),
         Item(gw::FULL_SCAN, "f"), Item(gw::QUICK_SCAN, "q2")});
  // A work's own failure does not stop the list; the same id runs again.
  EXPECT_EQ(f.ran, (std::vector<std::string>{"q", "f", "f", "q2"}));
  // Counts the three items without a registered type. The two full scans fail inside Execute, and
  // that must not log "execution failed", or the count would be 5.
  int failed = 0;
  std::vector<std::string> succeeded;
  for (const nlohmann::json& l : f.log.Lines()) {
    if (l["msg"] == "execution failed") {
      ++failed;
      EXPECT_EQ(l["error"], "unknown work type");
      EXPECT_TRUE(l["type"] == "REINITIALIZE" || l["type"] == "14" || l["type"] == "99") << l.dump();
    }
    if (l["msg"] == "execution succeeded") succeeded.push_back(l["id"]);
    if (l["msg"] == "executing work items") {
      EXPECT_EQ(l["count"], 7);
    }
  }
  EXPECT_EQ(failed, 3);
  // Only the works that succeeded: the failed full scans are not reported
  // as done.
  EXPECT_EQ(succeeded, (std::vector<std::string>{"q", "q2"}));
}

TEST(WorkTest, EmptyListLogsOnlyTheCount) {
  WorkFixture f;
  f.Run({});
  auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "executing work items");
  EXPECT_EQ(lines[0]["count"], 0);
}

TEST(WorkTest, ParametersDecodeFromTheValueBytesWhateverTheTypeUrl) {
  WorkFixture f;
  google::protobuf::StringValue v;
  v.set_value("agent-9");
  gw::AgentWork any_url = Item(gw::SET_AGENT_UUID, "a");
  // The URL names a type that is not StringValue, yet the bytes hold one, and the bytes decide.
  SetParams(&any_url, "type.example/not.a.StringValue", v.SerializeAsString());
  gw::AgentWork none = Item(gw::SET_AGENT_UUID, "b");
  gw::AgentWork garbage = Item(gw::SET_AGENT_UUID, "c");
  // Here the URL is right and the bytes are not: they announce a string of five bytes, but only
  // "a" follows.
  SetParams(&garbage, "type.googleapis.com/google.protobuf.StringValue", std::string("\x0a\x05\x61", 3));
  f.Run({any_url, none, garbage});
  EXPECT_EQ(f.ran, (std::vector<std::string>{"agent-9"}));
  // The quotes inside each pattern make it match a whole JSON string, not a part of a longer
  // message.
  std::string text = f.log.sink->Text();
  EXPECT_NE(text.find("\"invalid number of params\""), std::string::npos);
  EXPECT_NE(text.find("\"invalid param count\""), std::string::npos);
  EXPECT_NE(text.find("\"invalid agent id\""), std::string::npos);
  // The per-item logger carries the item's id and type name.
  for (const nlohmann::json& l : f.log.Lines()) {
    if (l["msg"] == "invalid agent id") {
      EXPECT_EQ(l["id"], "c");
      EXPECT_EQ(l["type"], "SET_AGENT_UUID");
      EXPECT_EQ(l.value("lvl", ""), "warn");
    }
  }
  // A null item gives an error and is not dereferenced.
  EXPECT_TRUE(f.table.NewWorkItem(nullptr, f.log.logger).error().Is(ErrInvalidParamCount()));
}

// The record store, counting the saves of the cloud state.
class CountingStorage : public storage::Storage {
 public:
  // The wrapped store is borrowed and must outlive this object; calls are passed on to it
  // unchanged.
  explicit CountingStorage(storage::Storage& inner) : inner_(inner) {}
  void Close() override { inner_.Close(); }
  base::Error Delete(storage::StoreType a, std::string_view k) override { return inner_.Delete(a, k); }
  base::Result<bool> GetRaw(storage::StoreType a, std::string_view k, storage::ByteSink s) override {
    return inner_.GetRaw(a, k, s);
  }
  base::Result<bool> GetJson(storage::StoreType a, std::string_view k, const storage::JsonDecoder& d) override {
    return inner_.GetJson(a, k, d);
  }
  base::Error List(storage::StoreType a, const storage::ListCallback& c) override { return inner_.List(a, c); }
  base::Error SaveRaw(storage::StoreType a, std::string_view k, std::string_view b) override {
    return inner_.SaveRaw(a, k, b);
  }
  base::Error SaveJson(storage::StoreType a, std::string_view k, const storage::JsonEncoder& e) override {
    // Counted before the save is tried, so a save that fails counts too. Other keys are not
    // counted.
    if (k == kStateKey) ++state_saves;
    return inner_.SaveJson(a, k, e);
  }
  int state_saves = 0;

 private:
  storage::Storage& inner_;
};

// Work that changes the stored state, as SET_SITE_UUID does.
class SetSiteWork : public Work {
 public:
  explicit SetSiteWork(std::string site) : site_(std::move(site)) {}
  base::Error Execute(GatewayClient&, AgentState& state, services::CoreServices&) override {
    // Works on a copy of the whole identity and changes one field, so the other fields are written
    // back with the values they had.
    AgentIdentity id = state.AgentIdentity();
    id.site_uuid = site_;
    return state.SetAgentIdentity(id);
  }

 private:
  std::string site_;
};

struct StoringWorkFixture : WorkFixture {
  StoringWorkFixture() : counting(*store) {
    core.storage = &counting;
    // Made a second time because the state from the base constructor came before core.storage
    // pointed at the counter.
    state = Make(DefaultConfig());
    table.Register(gw::SET_SITE_UUID, [](const gw::AgentWork* item, const log::Logger& l) -> base::Result<std::unique_ptr<Work>> {
      base::Result<std::string> site = DecodeStringParam(item, l, "invalid site id");
      if (!site.ok()) return site.error();
      return std::unique_ptr<Work>(new SetSiteWork(*site));
    });
  }
  static gw::AgentWork Site(const std::string& site) {
    gw::AgentWork w = Item(gw::SET_SITE_UUID, "w-" + site);
    google::protobuf::StringValue v;
    v.set_value(site);
    SetParams(&w, "type.googleapis.com/google.protobuf.StringValue", v.SerializeAsString());
    return w;
  }
  // Reads the file and not the state in memory, so a change that was not saved yet does not show.
  // A file that cannot be read gives an empty string.
  std::string StoredSite() const {
    base::Result<std::string> text = base::ReadFile(StoredPath());
    if (!text.ok()) return "";
    return nlohmann::json::parse(*text)["Config"]["Agent"].value("siteUuid", "");
  }
  CountingStorage counting;
};

TEST(WorkTest, AListOfStateChangesIsSavedOnceAtItsEnd) {
  StoringWorkFixture f;
  std::vector<gw::AgentWork> items;
  for (int i = 0; i < 200; ++i) items.push_back(StoringWorkFixture::Site("site-" + std::to_string(i)));
  f.Run(items);
  // 200 changes but one save: inside a list they stay in memory until its end, and the last one,
  // "site-199", is what gets stored.
  EXPECT_EQ(f.counting.state_saves, 1);
  EXPECT_EQ(f.StoredSite(), "site-199");
  // Outside a list every change is saved at once, as before.
  EXPECT_FALSE(f.state->SetAgentIdentity(AgentIdentity{"t", "site-x", "a"}));
  EXPECT_EQ(f.counting.state_saves, 2);
  EXPECT_EQ(f.StoredSite(), "site-x");
}

TEST(WorkTest, AStoppingClientRunsNoFurtherItemAndSavesWhatRan) {
  StoringWorkFixture f;
  base::Context stop;
  // The stop comes while the second item runs.
  f.table.Register(gw::QUICK_SCAN, [&](const gw::AgentWork* item, const log::Logger&) -> base::Result<std::unique_ptr<Work>> {
    // The cancel comes while the work is being built, before its Execute, and "q" still runs: an
    // item once begun is finished, and the stop takes effect before the next one.
    stop.Cancel();
    return std::unique_ptr<Work>(new RecordingWork(&f.ran, item->workid()));
  });
  std::vector<gw::AgentWork> list = {StoringWorkFixture::Site("site-1"), Item(gw::QUICK_SCAN, "q"),
                                     StoringWorkFixture::Site("site-2"), Item(gw::FULL_SCAN, "f")};
  google::protobuf::RepeatedPtrField<gw::AgentWork> items(list.begin(), list.end());
  // Called directly because the fixture's Run passes no context.
  RunWorkList(f.table, items, f.log.logger, f.client, *f.state, f.core, stop);
  EXPECT_EQ(f.ran, (std::vector<std::string>{"q"}));
  EXPECT_EQ(f.state->AgentIdentity().site_uuid, "site-1");
  // The early end does not skip the closing save: "site-1" is in the file as well as in memory.
  EXPECT_EQ(f.StoredSite(), "site-1");
  int succeeded = 0;
  for (const nlohmann::json& l : f.log.Lines()) succeeded += l["msg"] == "execution succeeded";
  EXPECT_EQ(succeeded, 2);  // the items not run are not acknowledged
}

}  // namespace
}  // namespace tavro::cloud
