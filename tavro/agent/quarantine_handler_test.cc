// The quarantine operations through the TavroAgent front over the real
// stand-in quarantine store and the real settings store, for a caller
// holding every permission, one whose own entry is empty, and one that may
// act on the quarantine but not change exclusions.
#include "tavro/agent/quarantine_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/file.h"
#include "tavro/agent/testing/agent_over_stores.h"
#include "tavro/services/fake_quarantine_plugin.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/utf8.h"

namespace tavro::agent {
namespace {

namespace fs = std::filesystem;
using testing::kFull;
using testing::kNone;
using Action = services::QuarantineUpdateRequest_Action;

// SetUp grants this caller QuarantineActions and nothing else. It passes the gate for updates, but
// the exclusion step of a restore-ignore is refused with "access denied".
const services::RequestContext kQuarOnly("ui-quarantine-only");

// A failed read becomes "<absent>", so a test can expect a missing file with the same string
// comparison it uses for content.
std::string Content(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : "<absent>";
}

// Files left in a folder, recursively, as paths relative to it.
std::vector<std::string> Leftovers(const std::string& folder) {
  // A folder that does not exist sets the error code and gives an empty list, so "no leftovers"
  // also holds when the folder was never created. Subfolders are listed as well as files.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

// Fixture with a watched folder and a scripted disinfect step. The handler keeps its own copy of
// the dependencies, so a test that changes deps_ has to call Rebuild() before the change counts.
class QuarantineOps : public testing::AgentOverStores {
 protected:
  void SetUp() override {
    AgentOverStores::SetUp();
    acl_.SetPermissions(kQuarOnly, {services::QuarantineActions});
    watch_ = dir_.Mkdir("watch");
    // Cleaning rewrites the copy, as the engine would; it fails for copies
    // of files named "stubborn".
    deps_.disinfect_file = [this](const std::string& path) -> base::Error {
      // Recorded ahead of the checks, so an empty disinfected_ proves that cleaning was never
      // attempted, not merely that it failed.
      disinfected_.push_back(path);
      struct stat st {};
      // Fails the cleaning when group or others have any right on the copy's folder: 0700 & 077 is
      // 0 and passes, 0755 & 077 is 055 and does not.
      if (::stat(fs::path(path).parent_path().c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
        return base::Error::New("copy not in a private folder");
      }
      // The match is on the copy's content, not its name, so a test has to write "stubborn" as the
      // file's data to make cleaning fail.
      if (Content(path).find("stubborn") != std::string::npos) return base::Error::New("disinfect failed");
      return base::WriteFileAtomically(path, "clean");
    };
    Rebuild();
  }

  // Writes `name` in the watched folder and quarantines it; the entry id.
  std::string Quarantined(const std::string& name, const std::string& data = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") {
    const std::string path = watch_ + "/" + name;
    base::testing::WriteFile(path, data);
    // Quarantining takes the file away from its path, which leaves the entry's own location free
    // for a later restore.
    auto id = quarantine_->Quarantine(path, "EICAR-Test-File");
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }
  bool InStore(const std::string& id) { return quarantine_->Get(id).ok(); }
  // Reads the list under the local security context, so the answer does not depend on which caller
  // sent the update.
  std::vector<std::string> UserExclusions() {
    return settings_->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal);
  }
  // Sends a single update. The action is an int so that tests can pass values outside the enum,
  // such as 7, and an empty path asks for the entry's own location.
  base::Error Update(const services::RequestContext& who, const std::string& id, int action, const std::string& path,
                     services::QuarantineUpdateResponse* resp) {
    services::QuarantineUpdateRequest req;
    auto* u = req.add_updates();
    u->set_entryid(id);
    u->set_action(static_cast<Action>(action));
    u->set_path(path);
    return agent_->UpdateQuarantine(who, req, resp);
  }

  std::string watch_;
  std::vector<std::string> disinfected_;
};

// Each row runs one update against a newly quarantined file, then checks the result, the store,
// the destination, the exclusions and the private folder. Rows share the fixture, so the loop has
// to undo what each one leaves behind.
TEST_F(QuarantineOps, UpdatePermissionAndErrorTable) {
  struct Case {
    std::string name;
    const services::RequestContext* caller;
    int action;
    std::string file = "a.bin";  // quarantined from the watched folder under this name
    std::string dest;            // relative to the watched folder; empty: the entry's own location
    std::string occupant;        // written at the destination first, when not empty
    // Runs after the saved dependencies are back in place; a tweak that changes deps_ has to call
    // Rebuild() itself.
    std::function<void()> tweak = [] {};
    // When this is set the call as a whole is expected to fail with no results, and want_succeeded
    // and want_reason are not looked at.
    std::string want_error;   // the call's error
    bool want_succeeded = true;
    std::string want_reason;  // "*": any text
    bool want_kept = false;   // the entry stays in the store
    std::string want_at_dest = "<absent>";
    // Relative to the watched folder; the loop puts the folder in front before comparing.
    std::vector<std::string> want_excluded;
    // Left empty, the log is not checked.
    std::string want_log;
  };
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";
  const std::vector<Case> cases = {
      {.name = "refused caller changes nothing", .caller = &kNone, .action = 0, .want_error = "access denied",
       .want_kept = true, .want_at_dest = eicar.substr(0, 0) + "<absent>", .want_log = "quarantine update denied"},
      {.name = "delete", .caller = &kFull, .action = 0, .want_log = "executing 1 quarantine updates"},
      {.name = "restore to where it came from", .caller = &kFull, .action = 1, .want_at_dest = eicar},
      {.name = "restore elsewhere", .caller = &kFull, .action = 1, .dest = "elsewhere.bin", .want_at_dest = eicar},
      {.name = "restore never replaces a file", .caller = &kFull, .action = 1, .occupant = "mine",
       .want_succeeded = false, .want_reason = "*", .want_kept = true, .want_at_dest = "mine",
       .want_log = "quarantine update failed"},
      {.name = "restore-ignore excludes the own location first", .caller = &kFull, .action = 2,
       .want_at_dest = eicar, .want_excluded = {"a.bin"}},
      {.name = "restore-ignore excludes the given path", .caller = &kFull, .action = 2, .dest = "other.bin",
       .want_at_dest = eicar, .want_excluded = {"other.bin"}},
      {.name = "restore-ignore: exclusion refused, file stays quarantined", .caller = &kQuarOnly, .action = 2,
       .want_succeeded = false, .want_reason = "access denied", .want_kept = true},
      {.name = "restore-ignore: exclusion stays when the restore fails", .caller = &kFull, .action = 2,
       .occupant = "mine", .want_succeeded = false, .want_reason = "*", .want_kept = true, .want_at_dest = "mine",
       .want_excluded = {"a.bin"}},
      {.name = "disinfect-restore puts the cleaned copy back", .caller = &kFull, .action = 3,
       .want_at_dest = "clean"},
      {.name = "disinfect-restore elsewhere", .caller = &kFull, .action = 3, .dest = "cleaned.bin",
       .want_at_dest = "clean"},
      {.name = "disinfect-restore: engine cannot clean", .caller = &kFull, .action = 3, .file = "stubborn.bin",
       .want_succeeded = false, .want_reason = "disinfect failed", .want_kept = true},
      {.name = "disinfect-restore never replaces a file", .caller = &kFull, .action = 3, .occupant = "mine",
       .want_succeeded = false, .want_reason = "*", .want_kept = true, .want_at_dest = "mine"},
      {.name = "disinfect-restore without disinfection", .caller = &kFull, .action = 3,
       .tweak = [this] { deps_.disinfect_file = nullptr; Rebuild(); }, .want_succeeded = false,
       .want_reason = "disinfection not available", .want_kept = true},
      {.name = "unknown action", .caller = &kFull, .action = 7, .want_succeeded = false,
       .want_reason = "unknown action", .want_kept = true},
  };
  // One row sets disinfect_file to null. Going back to this copy before each row keeps that from
  // reaching the next.
  const HandlerDeps saved = deps_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deps_ = saved;
    Rebuild();
    c.tweak();
    // Exclusions outlive a row, so those of the previous one are removed here and want_excluded
    // needs to name only what this row adds. With nothing to remove, as in the first row, the call
    // must still succeed.
    ASSERT_FALSE(settings_->RemoveExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal,
                                                UserExclusions()));
    const std::string id = Quarantined(c.file, c.file == "stubborn.bin" ? "stubborn" : eicar);
    const std::string dest = watch_ + "/" + (c.dest.empty() ? c.file : c.dest);
    // Has to come after quarantining: when the destination is the entry's own location, writing
    // the original file first would overwrite the occupant and then move it away.
    if (!c.occupant.empty()) base::testing::WriteFile(dest, c.occupant);
    // Drops the messages logged so far, so want_log can match only what this row's update writes.
    ClearLog();

    services::QuarantineUpdateResponse resp;
    // With no dest in the row the path is sent empty, not filled in, so that the handler has to
    // find the entry's original location itself.
    base::Error err = Update(*c.caller, id, c.action, c.dest.empty() ? "" : dest, &resp);
    EXPECT_EQ(err.Text(), c.want_error);
    // A refused permission is an error of the call and leaves no results. Any later failure is
    // reported inside the single result while the call itself succeeds.
    if (!err) {
      ASSERT_EQ(resp.results_size(), 1);
      EXPECT_EQ(resp.results(0).entryid(), id);
      EXPECT_EQ(resp.results(0).succeeded(), c.want_succeeded);
      if (c.want_reason == "*") {
        EXPECT_FALSE(resp.results(0).reason().empty());
      } else {
        EXPECT_EQ(resp.results(0).reason(), c.want_reason);
      }
    } else {
      EXPECT_EQ(resp.results_size(), 0);
    }
    EXPECT_EQ(InStore(id), c.want_kept);
    EXPECT_EQ(Content(dest), c.want_at_dest);
    std::vector<std::string> want_excluded;
    for (const std::string& e : c.want_excluded) want_excluded.push_back(watch_ + "/" + e);
    EXPECT_EQ(UserExclusions(), want_excluded);
    // A sync is expected exactly when an exclusion was added, even if the restore then fails: the
    // restore-ignore row with an occupant reports failure, keeps the entry and still syncs.
    EXPECT_EQ(scan_.syncs.load() > 0, !c.want_excluded.empty());
    scan_.syncs = 0;
    // No copy is left behind in the private folder, cleaned or not.
    EXPECT_EQ(Leftovers(saved.private_temp_folder), std::vector<std::string>{});
    if (!c.want_log.empty()) {
      EXPECT_TRUE(Logged(c.want_log)) << Log();
    }
    // The next case starts from an empty watched folder and store.
    fs::remove_all(watch_);
    fs::create_directories(watch_);
    // Rows that expect the entry to be kept leave it in the store, so it is deleted here.
    if (InStore(id)) (void)quarantine_->Remove(id, services::QuarantineUpdateRequest_Action_Delete, {});
  }
}

TEST_F(QuarantineOps, UpdatesAreIndependentAndInOrder) {
  const std::string a = Quarantined("a.bin");
  const std::string b = Quarantined("b.bin");
  services::QuarantineUpdateRequest req;
  // Four updates in one request: restore a, delete an unknown entry, send b an unknown action,
  // then delete b. The last can succeed only if the two failures before it neither stopped the run
  // nor touched b.
  for (auto [id, action] : std::vector<std::pair<std::string, int>>{{a, 1}, {"no-such-entry", 0}, {b, 9}, {b, 0}}) {
    auto* u = req.add_updates();
    u->set_entryid(id);
    u->set_action(static_cast<Action>(action));
  }
  services::QuarantineUpdateResponse resp;
  ASSERT_FALSE(agent_->UpdateQuarantine(kFull, req, &resp));
  ASSERT_EQ(resp.results_size(), 4);
  // The store's own error text is expected unchanged as the reason, so it is taken from the store
  // instead of being spelled out.
  const std::string store_error = quarantine_->Get("no-such-entry").error().Text();
  std::vector<std::string> got;
  for (const auto& r : resp.results()) got.push_back(r.entryid() + " " + (r.succeeded() ? "ok" : r.reason()));
  EXPECT_EQ(got, (std::vector<std::string>{a + " ok", "no-such-entry " + store_error, b + " unknown action",
                                           b + " ok"}));
  EXPECT_FALSE(InStore(a));
  EXPECT_FALSE(InStore(b));
  EXPECT_TRUE(fs::exists(watch_ + "/a.bin"));
}

// A destination that is relative, or that a NUL byte would cut short on its
// way to the store, is refused; nothing is excluded or written.
TEST_F(QuarantineOps, UnusableDestinationsAreRefused) {
  // The length is given because building the string from a plain pointer would stop at the NUL.
  // The 21 bytes are the 20 written ones and the literal's closing NUL. Read as a C string, the
  // path would end after "/x".
  const std::string nul_path = watch_ + std::string("/x\0/../../etc/victim", 21);
  for (const std::string& path : {std::string("relative/a.bin"), nul_path}) {
    // Restore, restore-ignore and disinfect-restore: the three actions that use a destination.
    for (int action : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(action) + " " + path);
      const std::string id = Quarantined("a.bin");
      services::QuarantineUpdateResponse resp;
      ASSERT_FALSE(Update(kFull, id, action, path, &resp));
      EXPECT_FALSE(resp.results(0).succeeded());
      EXPECT_EQ(resp.results(0).reason(), "invalid path");
      EXPECT_TRUE(InStore(id));
      // Holds for restore-ignore too, so the path has to be checked before the exclusion is added;
      // otherwise a refused restore would leave its path excluded.
      EXPECT_TRUE(UserExclusions().empty());
      EXPECT_TRUE(disinfected_.empty());
      (void)quarantine_->Remove(id, services::QuarantineUpdateRequest_Action_Delete, {});
    }
  }
  // Delete does not look at the path.
  const std::string id = Quarantined("a.bin");
  services::QuarantineUpdateResponse resp;
  ASSERT_FALSE(Update(kFull, id, 0, "relative", &resp));
  EXPECT_TRUE(resp.results(0).succeeded()) << resp.results(0).reason();
  EXPECT_FALSE(InStore(id));
}

// An empty list succeeds with no results, but only for a caller with the permission: the gate is
// passed before the list is looked at, so having nothing to do does not hide a refusal.
TEST_F(QuarantineOps, EmptyUpdateListAfterThePermissionCheck) {
  services::QuarantineUpdateResponse resp;
  EXPECT_FALSE(agent_->UpdateQuarantine(kFull, services::QuarantineUpdateRequest(), &resp));
  EXPECT_EQ(resp.results_size(), 0);
  EXPECT_EQ(agent_->UpdateQuarantine(kNone, services::QuarantineUpdateRequest(), &resp).Text(), "access denied");
}

// The cleaned copy is made where nobody else can reach or predict it.
TEST_F(QuarantineOps, DisinfectionWorksOnAPrivateCopy) {
  const std::string id = Quarantined("a.bin");
  services::QuarantineUpdateResponse resp;
  ASSERT_FALSE(Update(kFull, id, 3, "", &resp));
  ASSERT_TRUE(resp.results(0).succeeded()) << resp.results(0).reason();
  ASSERT_EQ(disinfected_.size(), 1u);
  const std::string copy = disinfected_[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // copy lies inside the private folder.
  EXPECT_EQ(copy.rfind(deps_.private_temp_folder + "/", 0), 0u) << copy;
  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the directory check below.
  ASSERT_EQ(::lstat(deps_.private_temp_folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The copy has left the private folder once the update succeeded.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Content(watch_ + "/a.bin"), "clean");
}

// Every update is announced on the activity stream, a failed cleaning as
// a Failed "DisinfectRestore".
TEST_F(QuarantineOps, UpdatesAreAnnounced) {
  // Room for both announcements and the marker, since nothing is received until the update call
  // has returned.
  base::Channel<services::ActivityEventPtr> listener{16};
  core_.Activity()->Register(&listener);
  const std::string clean = Quarantined("a.bin");
  const std::string stubborn = Quarantined("stubborn.bin", "stubborn");
  services::QuarantineUpdateRequest req;
  for (const std::string& id : {clean, stubborn}) {
    auto* u = req.add_updates();
    u->set_entryid(id);
    u->set_action(services::QuarantineUpdateRequest_Action_DisinfectRestore);
  }
  services::QuarantineUpdateResponse resp;
  ASSERT_FALSE(agent_->UpdateQuarantine(kFull, req, &resp));
  ASSERT_TRUE(core_.Activity()->Submit(nullptr));  // a marker: nothing else is on its way
  std::vector<std::string> got;
  for (;;) {
    // The time limit turns a lost marker into a test failure instead of a hang.
    std::optional<services::ActivityEventPtr> ev = listener.ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(ev.has_value()) << "the marker never arrived";
    if (*ev == nullptr) break;
    got.push_back((*ev)->source().id() + " " + (*ev)->data().at("rem_act") + " " +
                  ((*ev)->outcome() == services::ActivityEvent_Outcome_Failed ? "failed" : "ok"));
  }
  // The listener is a local, so it is taken off the stream before it goes out of scope.
  core_.Activity()->Unregister(&listener);
  EXPECT_EQ(got, (std::vector<std::string>{clean + " DisinfectRestore ok", stubborn + " DisinfectRestore failed"}));
  // The failed cleaning keeps its entry, puts nothing at the restore path and leaves no copy in
  // the private folder.
  EXPECT_TRUE(InStore(stubborn));
  EXPECT_EQ(Content(watch_ + "/stubborn.bin"), "<absent>");
  EXPECT_TRUE(Leftovers(deps_.private_temp_folder).empty());
}

// A private folder that others could write, or a link in its place, is
// refused before anything is copied there.
TEST_F(QuarantineOps, UnsafePrivateFolderIsRefused) {
  // The target of the link case. It has to stay empty, which shows that nothing was written
  // through the link.
  const std::string outside = dir_.Mkdir("outside");
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // The mode is set by a separate chmod because the umask may clear bits when a folder is created.
  // The link's target is given 0700, so a check that followed the link would find acceptable
  // permissions; the link itself has to be noticed.
  const std::vector<Case> cases = {
      {"open to others", [&] { fs::create_directories(deps_.private_temp_folder); ::chmod(deps_.private_temp_folder.c_str(), 0777); }},
      {"a link", [&] { ::chmod(outside.c_str(), 0700); ASSERT_EQ(::symlink(outside.c_str(), deps_.private_temp_folder.c_str()), 0); }},
      {"a file", [&] { base::testing::WriteFile(deps_.private_temp_folder, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case made. On a link this removes the link, not the folder it
    // points to.
    fs::remove_all(deps_.private_temp_folder);
    c.make();
    const std::string id = Quarantined("a.bin");
    services::QuarantineUpdateResponse resp;
    ASSERT_FALSE(Update(kFull, id, 3, "", &resp));
    EXPECT_FALSE(resp.results(0).succeeded());
    EXPECT_NE(resp.results(0).reason().find("unsafe temporary folder"), std::string::npos) << resp.results(0).reason();
    EXPECT_TRUE(InStore(id));
    // The folder is refused before cleaning starts, so the disinfect step has seen no path.
    EXPECT_TRUE(disinfected_.empty());
    EXPECT_TRUE(Leftovers(outside).empty());
    (void)quarantine_->Remove(id, services::QuarantineUpdateRequest_Action_Delete, {});
  }
}

// A folder on the way to the restore path swapped for a link to somewhere
// else: the cleaned copy is not written through it.
TEST_F(QuarantineOps, DisinfectRestoreDoesNotFollowASwappedFolder) {
  const std::string victim = dir_.Mkdir("victim");
  fs::create_directories(watch_ + "/sub");
  base::testing::WriteFile(watch_ + "/sub/a.bin", "X5O!P%@AP EICAR");
  auto id = quarantine_->Quarantine(watch_ + "/sub/a.bin", "EICAR-Test-File");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // The swap comes after quarantining, so the entry still records watch/sub/a.bin as its origin
  // while that path now leads into the victim folder.
  fs::remove_all(watch_ + "/sub");
  ASSERT_EQ(::symlink(victim.c_str(), (watch_ + "/sub").c_str()), 0);

  services::QuarantineUpdateResponse resp;
  ASSERT_FALSE(Update(kFull, *id, 3, "", &resp));
  EXPECT_FALSE(resp.results(0).succeeded());
  EXPECT_TRUE(Leftovers(victim).empty());
  // The entry is deleted only after the cleaned copy is in place, so a refused write loses
  // nothing.
  EXPECT_TRUE(InStore(*id));
  EXPECT_TRUE(Leftovers(deps_.private_temp_folder).empty());
}

// When the private folder is on another file system the cleaned copy is
// copied across instead of renamed, with the same no-replace rule.
TEST_F(QuarantineOps, DisinfectRestoreAcrossFileSystems) {
  // Different device numbers mean different file systems, between which a rename cannot work.
  // Without a second one the copying path would not be reached, so the test is skipped.
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to copy across";
  }
  // The private folder must sit on the other file system.
  char tmpl[] = "/dev/shm/tavro-priv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Only the parent exists at this point; the private folder itself is left for the handler to
  // create.
  deps_.private_temp_folder = std::string(tmpl) + "/private";
  Rebuild();
  const std::string id = Quarantined("a.bin");
  // Occupies the first destination. That update fails and keeps the entry, so the second update
  // can use the same id with its own location.
  base::testing::WriteFile(watch_ + "/taken.bin", "mine");
  services::QuarantineUpdateResponse resp;
  ASSERT_FALSE(Update(kFull, id, 3, watch_ + "/taken.bin", &resp));
  EXPECT_FALSE(resp.results(0).succeeded());
  EXPECT_EQ(Content(watch_ + "/taken.bin"), "mine");
  services::QuarantineUpdateResponse again;
  ASSERT_FALSE(Update(kFull, id, 3, "", &again));
  EXPECT_TRUE(again.results(0).succeeded()) << again.results(0).reason();
  EXPECT_EQ(Content(watch_ + "/a.bin"), "clean");
  EXPECT_FALSE(InStore(id));
  EXPECT_TRUE(Leftovers(deps_.private_temp_folder).empty());
  fs::remove_all(tmpl);
}

TEST_F(QuarantineOps, ListIsOpenToEveryCaller) {
  const std::string a = Quarantined("a.bin");
  const std::string b = Quarantined("b.bin");
  // Listing has no permission gate, so the caller without permissions must get the same entries as
  // the one holding them all.
  for (const services::RequestContext* who : {&kFull, &kNone}) {
    SCOPED_TRACE(who->Identity());
    services::CollectingStream<services::TavroAgent_ListQuarantineServer> s(*who);
    ASSERT_FALSE(agent_->ListQuarantine(services::Empty(), s));
    // Keyed by entry id because the order of the two entries is not under test here.
    std::map<std::string, std::string> got;
    for (const auto& e : s.Messages()) {
      got[e.entryid()] = e.object() + " " + e.threat() + " " + std::to_string(e.size());
      EXPECT_GT(e.addedat(), 0);
    }
    EXPECT_EQ(got.size(), 2u);
    // 33 is the byte length of the default test data, where the escaped backslash counts as one
    // byte.
    EXPECT_EQ(got[a], watch_ + "/a.bin EICAR-Test-File 33");
    EXPECT_EQ(got[b], watch_ + "/b.bin EICAR-Test-File 33");
  }
  EXPECT_TRUE(Logged("listing quarantine"));
}

// Walks a list of entries given by the test, or fails.
class ListingQuarantine : public services::FakeQuarantinePlugin {
 public:
  // Stops at the first error the visitor returns and passes it on. walk_end is returned only after
  // every entry was visited, so a test can have the walk fail when all entries have already been
  // handed over.
  base::Error Walk(const quarantine::EntryCallback& visitor) override {
    for (const quarantine::Entry& e : entries) {
      if (base::Error err = visitor(e)) return err;
    }
    return walk_end;
  }
  std::vector<quarantine::Entry> entries;
  base::Error walk_end;
};

// Builds an entry with the given Unix time; the default metadata is an empty JSON object, which
// decodes to no fields.
quarantine::Entry ListEntry(int i, int64_t at, std::string meta = "{}") {
  quarantine::Entry e;
  e.Id = "id" + std::to_string(i);
  e.Path = "/p/" + std::to_string(i);
  e.Timestamp = base::Time::FromUnix(at);
  e.MetaJson = std::move(meta);
  return e;
}

// Puts the scripted store in place of the one in core_, which lets a test choose the walk order,
// the timestamps and the walk's error.
class QuarantineListing : public testing::AgentOverStores {
 protected:
  void SetUp() override {
    AgentOverStores::SetUp();
    core_.quarantine = &listing_;
  }
  ListingQuarantine listing_;
};

// 300 entries: one run of 256 newest first, then one of 44 newest first.
TEST_F(QuarantineListing, SentInSortedRunsOf256) {
  // 7919 and 300 have no common factor, so the 300 timestamps are all different but scrambled:
  // entries 0, 1, 2 and 3 get 1000, 1119, 1238 and 1057. The walk order is therefore not already
  // sorted.
  for (int i = 0; i < 300; i++) listing_.entries.push_back(ListEntry(i, 1'000 + (i * 7919) % 300));
  services::CollectingStream<services::TavroAgent_ListQuarantineServer> s(kNone);
  ASSERT_FALSE(agent_->ListQuarantine(services::Empty(), s));
  auto got = s.Messages();
  ASSERT_EQ(got.size(), 300u);
  std::set<std::string> first_ids;
  for (size_t i = 0; i < got.size(); i++) {
    // Index 256 opens the second run, where the time may jump up again, so it is not compared with
    // the entry before it.
    if (i != 0 && i != 256) {
      EXPECT_LE(got[i].addedat(), got[i - 1].addedat()) << i;
    }
    if (i < 256) first_ids.insert(got[i].entryid());
  }
  // The first run must hold exactly the first 256 entries walked. Sorting the whole list before
  // sending would mix in later ones and fail here.
  for (int i = 0; i < 256; i++) EXPECT_TRUE(first_ids.count("id" + std::to_string(i))) << i;
}

TEST_F(QuarantineListing, MetadataThatDoesNotDecodeIsListedAnyway) {
  // Three kinds of metadata: all strings, not JSON, and a string beside a number. The walk goes
  // from oldest to newest, so they are sent in the order 3, 2, 1.
  listing_.entries = {ListEntry(1, 10, R"({"ext":".exe","type":"mach-o"})"), ListEntry(2, 20, "{not json"),
                      ListEntry(3, 30, R"({"ext":".sh","size":5})")};
  services::CollectingStream<services::TavroAgent_ListQuarantineServer> s(kFull);
  ASSERT_FALSE(agent_->ListQuarantine(services::Empty(), s));
  auto got = s.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].entryid(), "id3");
  // The number under "size" is dropped while the string next to it is kept.
  EXPECT_EQ(got[0].meta().size(), 1u);
  EXPECT_EQ(got[0].meta().at("ext"), ".sh");
  EXPECT_EQ(got[1].entryid(), "id2");
  EXPECT_TRUE(got[1].meta().empty());
  EXPECT_EQ(got[2].meta().at("type"), "mach-o");
  EXPECT_TRUE(Logged("meta unmarshal error")) << Log();
}

// A file name that is not UTF-8 is listed with U+FFFD in its place, so
// the message can be sent; the raw name goes to the log.
TEST_F(QuarantineListing, PathsThatAreNotUtf8) {
  quarantine::Entry e = ListEntry(1, 10);
  // The byte E9 opens a three-byte UTF-8 sequence, but a dot follows it, so the name is not valid
  // UTF-8.
  e.Path = "/home/u/caf\xe9.exe";
  e.ThreatName = "EICAR";
  listing_.entries = {e};
  services::CollectingStream<services::TavroAgent_ListQuarantineServer> s(kFull);
  ASSERT_FALSE(agent_->ListQuarantine(services::Empty(), s));
  ASSERT_EQ(s.Messages().size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD. Only the bad byte is replaced and the text around it
  // stays.
  EXPECT_EQ(s.Messages()[0].object(), "/home/u/caf\xef\xbf\xbd.exe");
  EXPECT_FALSE(services::CheckUtf8(s.Messages()[0]));
  EXPECT_TRUE(Logged("quarantine entry text is not utf-8")) << Log();
}

TEST_F(QuarantineListing, WalkAndSendErrorsEndTheCall) {
  for (int i = 0; i < 3; i++) listing_.entries.push_back(ListEntry(i, 100 + i));
  // The error comes after all three entries were visited. They are far short of a run of 256, so
  // none has been sent yet and the call ends with nothing delivered.
  listing_.walk_end = base::Error::New("store unreadable");
  services::CollectingStream<services::TavroAgent_ListQuarantineServer> s(kFull);
  EXPECT_EQ(agent_->ListQuarantine(services::Empty(), s).Text(), "store unreadable");
  EXPECT_TRUE(s.Messages().empty()) << "the unsent run is dropped";

  // With the walk's error cleared, the second call can fail only in sending.
  listing_.walk_end = base::Error();
  // This stream takes one message. The second send fails, and that error must come back as the
  // call's own, with the first entry already delivered.
  services::CollectingStream<services::TavroAgent_ListQuarantineServer> one(kFull, 1);
  EXPECT_TRUE(agent_->ListQuarantine(services::Empty(), one).Is(services::ErrStreamFull()));
  EXPECT_EQ(one.Messages().size(), 1u);
  EXPECT_TRUE(Logged("failed to send quarantine entry")) << Log();
}

}  // namespace
}  // namespace tavro::agent
