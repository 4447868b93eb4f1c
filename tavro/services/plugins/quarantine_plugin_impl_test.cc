// The quarantine plugin over the real quarantine-store library loaded by
// path, with one fault injected where the real store never fails, and over
// the library double for a failing enumeration.
#include "tavro/services/plugins/quarantine_plugin_impl.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "core/quarantine/bridge.h"
#include "core/quarantine/fake_quar_lib.h"
#include "tavro/services/fake_quarantine_plugin.h"

namespace tavro::services {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::WriteFile;
using Action = ::services::QuarantineUpdateRequest_Action;

// The real library, recording the stores' restore calls and failing the
// deletion of the ids in `refuse` as a store that cannot delete would.
class FaultyLib : public quarantine::QuarLib {
 public:
  // Held by shared_ptr on both sides: the plugin ends up owning the library, and the test can
  // still change refuse or read restores afterwards.
  struct Faults {
    std::set<std::string> refuse;
    std::vector<std::string> restores;  // "<id> <flags>"
  };
  FaultyLib(std::unique_ptr<quarantine::QuarLib> real, std::shared_ptr<Faults> faults)
      : real_(std::move(real)), faults_(std::move(faults)) {}

  QUAR_STATUS CreateEx(QUAR_HANDLE* s, const QuarCreateParams* p) override { return real_->CreateEx(s, p); }
  QUAR_STATUS SetStringOption(QUAR_HANDLE s, int32_t o, const char* v) override {
    return real_->SetStringOption(s, o, v);
  }
  QUAR_STATUS AddFile(QUAR_HANDLE s, const char* path, const char* threat, int32_t status, int32_t flags,
                      void* r, QuarData** d) override {
    return real_->AddFile(s, path, threat, status, flags, r, d);
  }
  QUAR_STATUS ReleaseData(QUAR_HANDLE s, QuarData* d) override { return real_->ReleaseData(s, d); }
  // The call is recorded before it may be refused, so a refused deletion also shows up in
  // restores. Refusal depends on the delete flag: the same id can still be restored to disk.
  QUAR_STATUS RestoreFile(QUAR_HANDLE s, const char* id, const char* dest, int32_t flags, void* r) override {
    faults_->restores.push_back(std::string(id) + " " + std::to_string(flags));
    if (flags == QUAR_RESTORE_DELETE && faults_->refuse.count(id)) return QUAR_E_CANNOT_DELETE;
    return real_->RestoreFile(s, id, dest, flags, r);
  }
  QUAR_STATUS EnumCreate(QUAR_HANDLE s, QUAR_ENUM_HANDLE* e) override { return real_->EnumCreate(s, e); }
  QUAR_STATUS EnumNext(QUAR_ENUM_HANDLE e, QuarData** d) override { return real_->EnumNext(e, d); }
  QUAR_STATUS EnumDelete(QUAR_HANDLE s, QUAR_ENUM_HANDLE e) override { return real_->EnumDelete(s, e); }
  QUAR_STATUS Delete(QUAR_HANDLE s) override { return real_->Delete(s); }
  QUAR_STATUS GetData(QUAR_HANDLE s, const char* id, QuarData** d) override { return real_->GetData(s, id, d); }
  QUAR_STATUS SetExtraData(QUAR_HANDLE s, const char* id, const void* x, int32_t n) override {
    return real_->SetExtraData(s, id, x, n);
  }

 private:
  std::unique_ptr<quarantine::QuarLib> real_;
  std::shared_ptr<Faults> faults_;
};

class QuarantinePluginTest : public ::testing::Test {
 protected:
  // The listener joins the broadcaster before any test builds a plugin, so no event can be
  // published ahead of it.
  void SetUp() override {
    log::Environment env;
    env.stdout_writer = out_;
    auto logs = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, env);
    ASSERT_TRUE(logs.ok()) << logs.error().Text();
    logs_ = std::move(*logs);
    activity_.Register(&listener_);
  }
  // The plugin goes first, while the broadcaster it points to still has its listener.
  void TearDown() override {
    plugin_.reset();
    activity_.Unregister(&listener_);
  }

  quarantine::Config MakeConfig() const {
    quarantine::Config c;
    c.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib";
    c.folder = dir_ + "/qdb";
    return c;
  }

  // The plugin over the real library with FaultyLib in between.
  void Open() {
    // Two separate clocks go in: one stamps the events, the other decides how old an entry is when
    // pruning.
    QuarantinePluginOptions opts;
    opts.clock = &event_clock_;
    opts.store.clock = &store_clock_;
    opts.store.load = [faults = faults_](const std::string& path) -> std::unique_ptr<quarantine::QuarLib> {
      std::unique_ptr<quarantine::QuarLib> real = quarantine::GoQuarSDKLoad(path.c_str());
      // A library that cannot be loaded is passed on as nullptr instead of being wrapped, so the
      // bridge sees the same failure as without FaultyLib.
      if (!real) return nullptr;
      return std::make_unique<FaultyLib>(std::move(real), faults);
    };
    auto p = NewQuarantinePlugin(MakeConfig(), &activity_, logs_, std::move(opts));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(*p);
  }

  // A file in the scratch folder, quarantined; its entry id.
  std::string Add(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, data);
    // Needs Open() to have run, as plugin_ is null until then.
    auto id = plugin_->Quarantine(path, "EICAR");
    EXPECT_TRUE(id.ok()) << id.error().Text();
    // Quarantining has to take the original away; otherwise a later check that a restore brought
    // the file back would prove nothing.
    EXPECT_FALSE(fs::exists(path));
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // above and an empty id handed back.
    return id.ok() ? *id : "";
  }

  // The events published since the last call, as "<rem_act> <outcome> <id>".
  // A marker submitted after them shows that nothing else is on its way.
  std::vector<std::string> Events() {
    // The marker is a null event pointer, which Publish never sends because it always builds an
    // event. After a restore of entry X the channel holds the event and then the null, and the
    // result is {"Restore ok X"}; with no event before the marker the result is empty.
    EXPECT_TRUE(activity_.Submit(nullptr));
    std::vector<std::string> got;
    for (;;) {
      // The timeout only keeps a lost marker from hanging the run; normally the marker ends the
      // loop at once.
      std::optional<ActivityEventPtr> ev = listener_.ReceiveFor(std::chrono::seconds(30));
      if (!ev.has_value()) {
        ADD_FAILURE() << "the marker never arrived";
        break;
      }
      if (*ev == nullptr) break;
      const ::services::ActivityEvent& e = **ev;
      EXPECT_EQ(e.observer().kind(), ::services::ActivityEvent_ObserverKind_QuarantineOp);
      EXPECT_EQ(e.observer().id(), "");
      EXPECT_EQ(e.action(), ::services::ActivityEvent_Action_Changed);
      EXPECT_EQ(e.completion(), ::services::ActivityEvent_Completion_Notify);
      EXPECT_EQ(e.source().kind(), ::services::ActivityEvent_ObjectKind_Item);
      EXPECT_FALSE(e.has_target());
      // The event clock is not advanced by these tests, so the stamp can be compared exactly, and
      // one taken from the system clock or the store's clock would differ.
      EXPECT_EQ(e.at(), event_clock_.Now().Unix());
      EXPECT_EQ(e.data().size(), 1u);
      const char* outcome = e.outcome() == ::services::ActivityEvent_Outcome_Succeeded ? "ok"
                            : e.outcome() == ::services::ActivityEvent_Outcome_Failed ? "failed"
                                                                                       : "other";
      auto act = e.data().find("rem_act");
      // A missing rem_act turns into "?", so the comparison in the test fails with a readable text
      // instead of dereferencing the end iterator.
      got.push_back((act == e.data().end() ? "?" : act->second) + " " + outcome + " " + e.source().id());
    }
    return got;
  }

  // Declaration order matters here: dir_ is initialised from tmp_, and plugin_ stands last so that
  // it is destroyed before the broadcaster, the clocks and the folder it uses.
  base::testing::TempDir tmp_{"quarplugin"};
  std::string dir_ = tmp_.path();
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::Service logs_;
  ActivityBroadcaster activity_;
  base::Channel<ActivityEventPtr> listener_{64};
  // Kept apart from store_clock_ so that Events() can tell which of the two stamped an event.
  base::FakeClock event_clock_{base::Time::FromUnix(1'800'000'000)};
  // The store's present for Prune: two days after the files were added.
  base::FakeClock store_clock_{base::Time::FromUnix(std::time(nullptr) + 2 * 86400)};
  std::shared_ptr<FaultyLib::Faults> faults_ = std::make_shared<FaultyLib::Faults>();
  std::unique_ptr<QuarantinePlugin> plugin_;
};

TEST_F(QuarantinePluginTest, RestoreGoesBackToTheOriginalPathAndDropsTheEntry) {
  Open();
  const std::string id = Add("victim", "infected bytes");
  // An empty destination asks for the original path, which the plugin looks up in the entry. The
  // returned error converts to false on success.
  ASSERT_FALSE(plugin_->Restore(id, "", {}));
  EXPECT_EQ(ReadFile(dir_ + "/victim"), "infected bytes");
  auto gone = plugin_->Get(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "path not found");
  // Comparing with a one-element list also shows that no second event was published, for example
  // by the lookup inside Restore.
  EXPECT_EQ(Events(), std::vector<std::string>{"Restore ok " + id});

  // A given target wins over the original path.
  const std::string id2 = Add("second", "more bytes");
  ASSERT_FALSE(plugin_->Restore(id2, dir_ + "/elsewhere", {}));
  EXPECT_EQ(ReadFile(dir_ + "/elsewhere"), "more bytes");
  // The original path must stay empty, which shows that the target replaced it and was not an
  // additional copy.
  EXPECT_FALSE(fs::exists(dir_ + "/second"));
  EXPECT_FALSE(plugin_->Get(id2).ok());
  EXPECT_EQ(Events(), std::vector<std::string>{"Restore ok " + id2});
}

// Each case touches one entry: the error the caller gets, whether the entry
// is still stored afterwards, the one event, and the store calls made.
TEST_F(QuarantinePluginTest, RestoreAndRemoveOutcomes) {
  Open();
  const base::Error rejected = base::Error::New("exclusion rejected");
  // Not an id handed out by Add, so the store has no entry under it.
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    bool known;  // an id the store holds, else `unknown`
    std::function<base::Error(QuarantinePlugin&, const std::string& id, std::vector<std::string>* ran)> op;
    std::string error;
    bool kept;
    std::string event;        // "<rem_act> <outcome>"
    std::string store_call;   // the restore call's flags, "" for none
    std::vector<std::string> ran;  // steps run, in order
  };
  // Builds a step that notes its name before returning err, so a failing step is listed in ran as
  // well. The pointer is captured by value and must stay valid until the operation returns; the
  // loop below keeps the vector alive for that long.
  auto step = [](std::vector<std::string>* ran, std::string name, base::Error err) -> QuarantineStep {
    return [ran, name, err] {
      ran->push_back(name);
      return err;
    };
  };
  const std::vector<Case> cases = {
      {"restore with steps", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>* ran) {
         // Both steps pass, so the entry is looked up and the store restores it with flags 4.
         return p.Restore(id, "", {step(ran, "a", {}), step(ran, "b", {})});
       },
       "", false, "Restore ok", "4", {"a", "b"}},
      {"restore, first step fails", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>* ran) {
         // The first step's error ends the operation: "b" is not run, no store call is made, and
         // the failed event is still expected.
         return p.Restore(id, "", {step(ran, "a", rejected), step(ran, "b", {})});
       },
       "exclusion rejected", true, "Restore failed", "", {"a"}},
      {"restore, second step fails", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>* ran) {
         return p.Restore(id, dir_ + "/out", {step(ran, "a", {}), step(ran, "b", rejected)});
       },
       "exclusion rejected", true, "Restore failed", "", {"a", "b"}},
      {"restore of an unknown id fails at the lookup", false,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>*) {
         // With no target the plugin asks for the entry first, and that lookup fails, so no
         // restore call reaches the library.
         return p.Restore(id, "", {});
       },
       "path not found", false, "Restore failed", "", {}},
      {"restore of an unknown id to a target", false,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>*) {
         // With a target there is no lookup, so the restore call is made with flags 4 and the
         // error comes from the store. The caller sees the same text as in the case above; only
         // the recorded call differs.
         return p.Restore(id, dir_ + "/out", {});
       },
       "path not found", false, "Restore failed", "4", {}},
      {"restore onto an existing file", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>*) {
         // The target is occupied beforehand. The store is called and refuses, and the entry must
         // stay so that the quarantined data is not lost.
         WriteFile(dir_ + "/taken", "someone else's");
         return p.Restore(id, dir_ + "/taken", {});
       },
       "already exists", true, "Restore failed", "4", {}},
      {"remove for deletion", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>* ran) {
         // The store carries out a removal through the library's restore call too, with flags 2
         // instead of the 4 of a restore to disk.
         return p.Remove(id, ::services::QuarantineUpdateRequest_Action_Delete, {step(ran, "a", {})});
       },
       "", false, "Delete ok", "2", {"a"}},
      {"remove after disinfection", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>*) {
         // The action only changes the name in the event; the store call is the same flags 2 as
         // for a plain deletion.
         return p.Remove(id, ::services::QuarantineUpdateRequest_Action_DisinfectRestore, {});
       },
       "", false, "DisinfectRestore ok", "2", {}},
      {"remove, step fails", true,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>* ran) {
         return p.Remove(id, ::services::QuarantineUpdateRequest_Action_Delete,
                         {step(ran, "a", rejected), step(ran, "b", {})});
       },
       "exclusion rejected", true, "Delete failed", "", {"a"}},
      {"remove of an unknown id", false,
       [&](QuarantinePlugin& p, const std::string& id, std::vector<std::string>*) {
         // No call is expected here although a restore to a target makes one: the store's Remove
         // fails on an unknown id before it reaches the library's restore call.
         return p.Remove(id, ::services::QuarantineUpdateRequest_Action_Delete, {});
       },
       "path not found", false, "Delete failed", "", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, f0, f1 and so on, keeps a file restored by one case from standing
    // in the way of the next.
    const std::string name = "f" + std::to_string(n++);
    const std::string id = c.known ? Add(name, "bytes of " + name) : unknown;
    // Drops the calls of earlier cases, so that the comparison below sees only those made by this
    // operation.
    faults_->restores.clear();
    std::vector<std::string> ran;
    base::Error err = c.op(*plugin_, id, &ran);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(ran, c.ran);
    // Asked after the operation and before Events(), which is harmless because a lookup publishes
    // nothing. For the unknown id the answer is false before and after.
    EXPECT_EQ(plugin_->Get(id).ok(), c.kept);
    EXPECT_EQ(Events(), std::vector<std::string>{c.event + " " + id});
    EXPECT_EQ(faults_->restores,
              c.store_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{id + " " + c.store_call});
    // The original file is back only after a successful restore to it.
    if (c.known) {
      // A removal also ends without an error, so err alone is not enough: after "Delete ok" the
      // file must stay away, after "Restore ok" it must be back.
      EXPECT_EQ(fs::exists(dir_ + "/" + name), !err && c.event == "Restore ok");
    }
  }
}

TEST_F(QuarantinePluginTest, PruneCountsEveryAttempt) {
  Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Add("old" + std::to_string(i), "x"));

  // Nothing is old enough: nothing is touched, nothing published.
  int count = -1;
  // By the store's clock the entries are two days old, well under the limit of 30. The count
  // starts at -1, so the 0 must have been written by Prune.
  ASSERT_FALSE(plugin_->Prune(std::chrono::hours(24 * 30), &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Events(), std::vector<std::string>{});

  // One of three old entries cannot be deleted: three attempts, two gone.
  faults_->refuse = {ids[1]};
  // Prune works in the order in which the store enumerates, which need not be the order of adding.
  // Walk gives that order beforehand, so the events can be compared as a sequence.
  std::vector<std::string> order;
  ASSERT_FALSE(plugin_->Walk([&](const quarantine::Entry& e) {
    order.push_back(e.Id);
    return base::Error();
  }));
  ASSERT_EQ(order.size(), 3u);
  count = -1;
  // Two days is past the limit of 24 hours for all three. One refused deletion does not make Prune
  // return an error; it shows only in that item's event.
  ASSERT_FALSE(plugin_->Prune(std::chrono::hours(24), &count));
  EXPECT_EQ(count, 3);
  std::vector<std::string> want;
  // If the walk gave ids[0], ids[1], ids[2], the expected events would be "Delete ok", "Delete
  // failed" and "Delete ok", each followed by its id.
  for (const std::string& id : order) want.push_back(std::string("Delete ") + (id == ids[1] ? "failed " : "ok ") + id);
  EXPECT_EQ(Events(), want);
  EXPECT_FALSE(plugin_->Get(ids[0]).ok());
  EXPECT_TRUE(plugin_->Get(ids[1]).ok());
  EXPECT_FALSE(plugin_->Get(ids[2]).ok());
  // The count is optional.
  EXPECT_FALSE(plugin_->Prune(std::chrono::hours(24), nullptr));
  // Only the refused entry was left, and it is still refused, so the second run makes one attempt
  // and publishes one failed event. A null count must not suppress it.
  EXPECT_EQ(Events(), std::vector<std::string>{"Delete failed " + ids[1]});
}

// An enumeration that breaks off: the attempts made before it are counted
// and published, and the error comes back with them.
TEST_F(QuarantinePluginTest, PruneReturnsCountAndErrorTogether) {
  quarantine::FakeQuarLib* fake = nullptr;
  QuarantinePluginOptions opts;
  opts.clock = &event_clock_;
  opts.store.clock = &store_clock_;
  // The loader fills fake by reference while the plugin is being built. The pointer does not own
  // the library, so it may be used only as long as plugin_ keeps that library alive.
  opts.store.load = [&fake](const std::string&) -> std::unique_ptr<quarantine::QuarLib> {
    auto lib = std::make_unique<quarantine::FakeQuarLib>();
    // The first status lets one entry through and the second breaks off the enumeration, which
    // gives one attempt together with an error.
    lib->next_statuses = {QUAR_OK, QUAR_E_IO};
    fake = lib.get();
    return lib;
  };
  auto p = NewQuarantinePlugin(MakeConfig(), &activity_, logs_, std::move(opts));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  plugin_ = std::move(*p);
  int count = -1;
  base::Error err = plugin_->Prune(std::chrono::hours(1), &count);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "io error");
  // The count is set even though an error came back; a caller that looked only at the error would
  // miss the deletion already made.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"Delete ok " + std::string(fake->record.quarId)});
}

TEST_F(QuarantinePluginTest, QuarantineCopyGetWalkPublishNothing) {
  Open();
  const std::string id = Add("victim", "infected");
  auto e = plugin_->Get(id);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Path, dir_ + "/victim");
  EXPECT_EQ(e->ThreatName, "EICAR");
  // Copy writes the content out and leaves the entry in place, as the Get below confirms, whereas
  // a restore drops it.
  ASSERT_FALSE(plugin_->Copy(id, dir_ + "/copy"));
  EXPECT_EQ(ReadFile(dir_ + "/copy"), "infected");
  EXPECT_TRUE(plugin_->Get(id).ok());
  const base::Error stop = base::Error::New("stop");
  int visits = 0;
  // The comma expression counts the visit and then returns stop. Walk has to hand back the
  // visitor's own error, which Is checks by identity and not by a new error of its own.
  EXPECT_TRUE(plugin_->Walk([&](const quarantine::Entry&) { return ++visits, stop; }).Is(stop));
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(Events(), std::vector<std::string>{});

  // After the close the store answers with the bridge's error.
  plugin_->Close();
  EXPECT_TRUE(plugin_->Get(id).error());
  // Closing a second time must be harmless, and TearDown then destroys a plugin that is already
  // closed.
  plugin_->Close();
}

TEST_F(QuarantinePluginTest, ConstructionFailures) {
  // An ordinary file for the last row, which uses it as the store folder.
  WriteFile(dir_ + "/plain", "x");
  struct Case {
    const char* name;
    // Gets pointers to the loop's local values, so a row can clear the broadcaster pointer or the
    // log service without touching the fixture's own.
    std::function<void(quarantine::Config&, ActivityBroadcaster**, log::Service*)> change;
    std::string want;
  } cases[] = {
      {"no broadcaster", [](quarantine::Config&, ActivityBroadcaster** b, log::Service*) { *b = nullptr; },
       "must provide broadcaster"},
      {"no logger", [](quarantine::Config&, ActivityBroadcaster**, log::Service* l) { *l = log::Service(); },
       "quarsvc not configured"},
      {"library missing",
       [&](quarantine::Config& c, ActivityBroadcaster**, log::Service*) { c.sdk.lib = dir_ + "/none.dylib"; },
       "failed to load quarantine library"},
      {"store folder is a file",
       [&](quarantine::Config& c, ActivityBroadcaster**, log::Service*) { c.folder = dir_ + "/plain"; },
       "invalid quarantine folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a complete set of valid arguments and spoils one of them, so the error
    // can only come from that one.
    quarantine::Config config = MakeConfig();
    ActivityBroadcaster* activity = &activity_;
    log::Service logs;
    auto moved = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, {out_});
    ASSERT_TRUE(moved.ok());
    logs = std::move(*moved);
    c.change(config, &activity, &logs);
    // No options are passed, so the bridge uses its own library loader here and not FaultyLib.
    auto p = NewQuarantinePlugin(config, activity, logs);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // The bridge logs with the "quarsvc" logger.
  Open();
  EXPECT_NE(out_->Text().find("\"svc\":\"quarsvc\""), std::string::npos) << out_->Text();
}

// What the users of the plugin rely on holds for the double they test with
// as for the plugin itself.
TEST_F(QuarantinePluginTest, DoubleKeepsTheContract) {
  Open();
  FakeQuarantinePlugin fake;
  struct Impl {
    const char* name;
    QuarantinePlugin* plugin;
  } impls[] = {{"plugin", plugin_.get()}, {"double", &fake}};
  // Runs the same script on both. The files are written anew in each pass, because the plugin took
  // the first pair away when it quarantined them.
  for (const Impl& impl : impls) {
    SCOPED_TRACE(impl.name);
    QuarantinePlugin& p = *impl.plugin;
    WriteFile(dir_ + "/a", "a");
    WriteFile(dir_ + "/b", "b");
    auto a = p.Quarantine(dir_ + "/a", "T");
    auto b = p.Quarantine(dir_ + "/b", "T");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(p.Get(*a)->Path, dir_ + "/a");
    int ran = 0;
    const base::Error no = base::Error::New("no");
    std::vector<QuarantineStep> steps = {[&] { return ++ran, no; }, [&] { return ++ran, base::Error(); }};
    EXPECT_TRUE(p.Restore(*a, "", steps).Is(no));
    EXPECT_TRUE(p.Remove(*a, ::services::QuarantineUpdateRequest_Action_Delete, steps).Is(no));
    // Each of the two calls ran its first step, which failed, and skipped the second: 1 + 1 = 2.
    // Running on after the failure would give 4.
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(p.Get(*a).ok());
    EXPECT_FALSE(p.Remove(*a, ::services::QuarantineUpdateRequest_Action_Delete, {}));
    // The entry went with the removal just before, so repeating it is an error and not a silent
    // success.
    EXPECT_EQ(p.Remove(*a, ::services::QuarantineUpdateRequest_Action_Delete, {}).Text(), "path not found");
    EXPECT_EQ(p.Get(*a).error().Text(), "path not found");
    int walked = 0;
    EXPECT_FALSE(p.Walk([&](const quarantine::Entry&) { return ++walked, base::Error(); }));
    // Only b is left, since a was removed.
    EXPECT_EQ(walked, 1);
    int count = -1;
    // For the plugin the entry is two days old by store_clock_, so a limit of one hour takes it.
    EXPECT_FALSE(p.Prune(std::chrono::hours(1), &count));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(p.Get(*b).ok());
  }
  (void)Events();
}

}  // namespace
}  // namespace tavro::services
