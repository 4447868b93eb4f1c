/*
 * Drives a manager through Filter and Verdict with fake processes, identities and clock, then
 * checks the history, the log, the activity channel and the disk. Verdict answers at once while
 * worker threads take the file and write the record, so the tests poll with Eventually or Saved
 * before they judge a record. A gate in the quarantine hook can hold the remediation worker for as
 * long as a test needs. Time moves when a test advances the clock, which makes suppression windows
 * and timestamps exact. Options must be set before the verdict they are to govern.
 */
#include "tavro/agent/ap_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

#include "base/channel.h"
#include "base/testing/eventually.h"
#include "tavro/agent/remediation.h"
#include "tavro/agent/remediation_fixture.h"

namespace tavro::agent {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using ::services::ScanAction;

// The manager gets the address of clock_ and shares the fakes, so mgr_ is declared after them and
// goes first on destruction. The gate members belong together: release_ opens it, released_ is
// what the workers wait on, and release_given_ remembers that it was opened.
class ApManagerTest : public testing::RemediationFixture {
 protected:
  void SetUp() override {
    RemediationFixture::SetUp();
    procs_ = std::make_shared<compat::FakeProcessTable>();
    apps_ = std::make_shared<compat::FakeRunningApplications>();
    identity_ = std::make_shared<compat::FakeCodeIdentity>();
    sys_ = std::make_shared<platform::SysLayer>(platform::SysConfig{logger_, procs_, apps_});
  }
  // The order matters: a worker still waiting at the gate could not finish while the manager
  // closes, and the manager has to be closed before the base fixture takes down the services it
  // was built on.
  void TearDown() override {
    ReleaseQuarantine();  // a failed test may leave one held
    if (mgr_) mgr_->Close();
    RemediationFixture::TearDown();
  }
  // Every quarantine waits until ReleaseQuarantine; held_ counts them.
  void HoldQuarantine() {
    // The hook runs on the thread that does the quarantine. It counts before it waits, so held_ ==
    // 1 tells a test that a worker has arrived and is stuck there. Once the gate is open, later
    // quarantines are still counted but pass straight through.
    quarantine_.before = [this] {
      held_++;
      released_.wait();
    };
  }
  void ReleaseQuarantine() {
    // A promise can be fulfilled once and throws on a second set_value. The exchange lets TearDown
    // call this again after a test that has already released.
    if (!release_given_.exchange(true)) release_.set_value();
  }
  // Builds the manager under test and keeps it in mgr_, so the reference is good until mgr_ is
  // replaced or destroyed. Tests that hold the quarantine call HoldQuarantine first, so the hook
  // is in place before a worker can reach it.
  ApManager& Manager(std::chrono::nanoseconds suppress = std::chrono::seconds(10), size_t workers = 1,
                     size_t remediation_queue = 4096) {
    ApManagerOptions o;
    // One remediation worker: a test knows which detection waits where.
    o.remediation_workers = 1;
    o.remediation_queue = remediation_queue;
    o.suppress = suppress;
    o.sys = sys_;
    o.identity = identity_;
    o.post_workers = workers;
    o.clock = &clock_;
    auto m = ApManager::New(&core_, o);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    mgr_ = std::move(*m);
    return *mgr_;
  }
  // A detection of the file at `path` as the scan reports it: with the
  // identity of the file it read (when there is one and `identity`).
  ::services::ApEvent Event(const std::string& path, const std::string& by = "", bool identity = true) {
    ::services::ApEvent ev;
    // A fresh id each time, so two detections of one file can be looked up separately in the
    // history.
    ev.set_id(services::NextApEventId());
    ev.set_object(path);
    ev.set_threat("EICAR-Test-File");
    ev.set_by(by);
    // A starting value. The tests compare the action the manager records, for example Quarantine,
    // with what the options call for.
    ev.set_action(::services::Skip);
    struct stat st;
    // stat follows symbolic links, so a path through a linked folder carries the identity of the
    // file it leads to. A path with no file gives an event without an identity.
    if (identity && ::stat(path.c_str(), &st) == 0) {
      (*ev.mutable_meta())[kFileIdKey] = FormatFileIdentity(FileIdentity::Of(st));
    }
    return ev;
  }
  // The detection as the manager recorded it.
  ::services::ApEvent Saved(const std::string& id) {
    // The record may be written after Verdict has returned, hence the polling. If it never comes,
    // the caller gets an empty event, so its expectations fail with the id in the message instead
    // of reading a missing record.
    EXPECT_TRUE(Eventually([&] { return ap_history_.Get(id).ok(); })) << id;
    auto ev = ap_history_.Get(id);
    return ev.ok() ? *ev : ::services::ApEvent();
  }
  void Process(int pid, const std::string& name, const std::string& app = "", const std::string& bundle = "") {
    procs_->processes.push_back(compat::ProcessInfo{pid, 1, name});
    // With neither an app nor a bundle the process is in the process table alone, like a plain
    // command line program. That is how tests reach the fallback to the process name.
    if (!app.empty() || !bundle.empty()) {
      compat::RunningApplication a;
      if (!app.empty()) a.localized_name = app;
      if (!bundle.empty()) a.bundle_identifier = bundle;
      apps_->apps[pid] = a;
    }
  }

  // Starts at 1,800,000,000 seconds, the number expected later in rem_at and in the broadcast's
  // time.
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::shared_ptr<compat::FakeProcessTable> procs_;
  std::shared_ptr<compat::FakeRunningApplications> apps_;
  std::shared_ptr<compat::FakeCodeIdentity> identity_;
  std::shared_ptr<platform::SysLayer> sys_;
  std::unique_ptr<ApManager> mgr_;
  std::promise<void> release_;
  // Shared, because more than one quarantine may wait on the same release. It is initialised from
  // release_ and must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> release_given_{false};
  std::atomic<int> held_{0};
};

TEST_F(ApManagerTest, FilterTemporaryDownloads) {
  struct Case {
    const char* process;  // the application's name, or the process name when app is false
    bool app;
    const char* path;
    bool handled;
  };
  // Both the process and the path have to fit. The same x.crdownload is handled for Google Chrome
  // and Finder but not for Safari, "google chrome" in lower case does not match, and a .zip after
  // .crdownload undoes the match.
  const Case cases[] = {
      {"Safari", true, "/Users/a/Downloads/x.zip.download/x.zip", true},
      {"Safari Technology Preview", true, "/Users/a/Downloads/y.download/y", true},
      {"Safari", true, "/Users/a/Downloads/x.crdownload", false},
      {"Google Chrome", true, "/Users/a/Downloads/.com.google.Chrome.abc", true},
      {"Finder", false, "/Users/a/Downloads/x.crdownload", true},
      {"Google Chrome", true, "/Users/a/Downloads/x.crdownload", true},
      {"Google Chrome", true, "/Users/a/Downloads/x.crdownload.zip", false},
      {"Google Chrome Helper", true, "/Users/a/Library/Caches/Google/Chrome/Default/Cache/f_1", true},
      {"Opera", true, "/Users/a/Downloads/.Opera.tmp", true},
      {"Opera", true, "/Users/a/Downloads/x.opdownload", true},
      {"Firefox", true, "/Users/a/Library/Caches/Firefox/Profiles/p/cache2/x", true},
      {"Archive Utility", true, "/private/var/folders/Cleanup At Startup/x", true},
      {"google chrome", true, "/Users/a/Downloads/x.crdownload", false},
      {"Opera", true, "/Users/a/Downloads/x.zip", false},
      {"", false, "/Users/a/Downloads/x.crdownload", false},
  };
  int pid = 100;
  for (const auto& c : cases) {
    ++pid;
    if (c.app) {
      // The process name is deliberately unrelated, so a match in these rows can come from the
      // application's name alone.
      Process(pid, "whatever", c.process);
    } else {
      Process(pid, c.process);
    }
  }
  ApManager& m = Manager();
  // Starts over so that each row meets the pid it was registered under: the first row is 101 in
  // both loops.
  pid = 100;
  for (const auto& c : cases) {
    auto got = m.Filter(++pid, c.path, 0);
    // A handled download is denied outright. Otherwise Filter gives no verdict and reports the
    // access as not handled.
    EXPECT_EQ(got, std::make_pair(c.handled, c.handled ? kVerdictDenied : kVerdictNone)) << c.process << " " << c.path;
  }
  // A filtered access is not a detection and leaves nothing in the history.
  EXPECT_EQ(ap_history_.size(), 0u);
}

// Only the platform's word counts: a process that merely calls itself the
// client application is judged like any other.
TEST_F(ApManagerTest, FilterExcludedBundleNeedsAVouchedIdentity) {
  Process(10, "client", "Tavro", "com.tavro.macos.client");  // claims it, not vouched
  Process(11, "client", "Tavro", "com.tavro.macos.client");
  // The vouched identity is keyed by pid. Processes 10 and 11 make the same claim in the same
  // words, and this entry is the one difference between them.
  identity_->vouched[11] = "com.tavro.macos.client";
  Process(12, "other", "Other", "com.example.other");
  identity_->vouched[12] = "com.example.other";
  Process(13, "quiet");  // no application object at all, but vouched
  identity_->vouched[13] = "com.tavro.macos.client";
  ApManager& m = Manager();
  const std::string path = "/Users/a/infected.bin";
  EXPECT_EQ(m.Filter(10, path, 0), std::make_pair(false, kVerdictNone));
  // An excluded process is handled with no verdict, unlike a temporary download, which is handled
  // with a denial. Process 12 is vouched for too, but under another bundle, and 99 is in none of
  // the tables.
  EXPECT_EQ(m.Filter(11, path, 0), std::make_pair(true, kVerdictNone));
  EXPECT_EQ(m.Filter(12, path, 0), std::make_pair(false, kVerdictNone));
  EXPECT_EQ(m.Filter(13, path, 0), std::make_pair(true, kVerdictNone));
  EXPECT_EQ(m.Filter(99, path, 0), std::make_pair(false, kVerdictNone));

  // Without anyone to vouch, nobody is excluded.
  mgr_->Close();
  ApManagerOptions o;
  // The identity source stays unset while the processes are the same, so process 11, excluded a
  // moment ago, is now treated like the others.
  o.sys = sys_;
  auto bare = ApManager::New(&core_, o);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->Filter(11, path, 0), std::make_pair(false, kVerdictNone));
}

// Each row sets the two actions, prepares a file, asks for a verdict and compares the answer with
// the record and the disk. The verdict is fixed before the remediation ends, so a row can answer 2
// and still record Skip when both actions failed.
TEST_F(ApManagerTest, VerdictByAction) {
  struct Case {
    const char* name;
    ScanAction primary, secondary;
    // The file: "infected", "disinfectable", "clean", "missing", "linked".
    std::string file;
    base::Error quarantine_error;
    // Written as plain numbers so that a changed constant shows up: 10 lets a skipped file
    // through, 2 is the infected verdict and 1 is for a disinfected file.
    int64_t verdict;
    ScanAction recorded;
    // rem_at marks an outcome that was reached, rem_qid a file now in quarantine. A row where both
    // actions fail has neither and carries rem_err instead.
    bool rem_at, rem_qid;
    std::string rem_err;  // "" none; "*" any
    bool file_left;
  };
  const base::Error full = base::Error::New("quarantine full");
  // The secondary action runs when the primary fails. With "quarantine full" and Delete as
  // secondary, the file is deleted and Delete is recorded with rem_at and no error; with
  // Quarantine again, both fail, Skip is recorded and the error kept. Deleting a vanished file
  // counts as done, so its secondary Quarantine is not used.
  const Case cases[] = {
      {"skip", ::services::Skip, ::services::Skip, "infected", {}, 10, ::services::Skip, false, false, "", true},
      {"prompt", ::services::Prompt, ::services::Skip, "infected", {}, 2, ::services::Prompt, false, false, "", true},
      {"delete", ::services::Delete, ::services::Skip, "infected", {}, 2, ::services::Delete, true, false, "", false},
      {"delete of a vanished file, then quarantine", ::services::Delete, ::services::Quarantine, "missing", {}, 2,
       ::services::Delete, true, false, "", false},
      {"quarantine", ::services::Quarantine, ::services::Skip, "infected", {}, 2, ::services::Quarantine, true, true,
       "", false},
      {"quarantine fails, delete", ::services::Quarantine, ::services::Delete, "infected", full, 2,
       ::services::Delete, true, false, "", false},
      {"quarantine fails, skip", ::services::Quarantine, ::services::Skip, "infected", full, 2, ::services::Skip, true,
       false, "", true},
      {"quarantine fails twice", ::services::Quarantine, ::services::Quarantine, "infected", full, 2,
       ::services::Skip, false, false, "quarantine full", true},
      {"disinfect", ::services::Disinfect, ::services::Skip, "disinfectable", {}, 1, ::services::Disinfect, true,
       false, "", true},
      {"disinfect fails, quarantine", ::services::Disinfect, ::services::Quarantine, "clean", {}, 2,
       ::services::Quarantine, true, true, "", false},
      {"delete through a swapped folder", ::services::Delete, ::services::Delete, "linked", {}, 2, ::services::Skip,
       false, false, "*", true},
      // The folder was swapped during the scan: the path now names an
      // innocent file, which neither action touches.
      {"delete of a file replaced since the scan, then quarantine", ::services::Delete, ::services::Quarantine,
       "replaced", {}, 2, ::services::Skip, false, false, "file replaced since detection", true},
      {"quarantine of a file replaced since the scan, then delete", ::services::Quarantine, ::services::Delete,
       "replaced", {}, 2, ::services::Skip, false, false, "file replaced since detection", true},
      {"delete without the identity of the file read", ::services::Delete, ::services::Delete, "unidentified", {},
       2, ::services::Skip, false, false, "file replaced since detection", true},
  };
  // Lives outside the numbered folders and is reached through a link by the "linked" row. Its
  // content is checked after the loop.
  const std::string victim = home_.Write("victim/evil.com", qxscan::qxtest::Eicar());
  ApManager& m = Manager();
  int n = 0;
  for (const auto& c : cases) {
    SetApOptions(c.primary, c.secondary, true);
    // Set in every row, so an error from one row does not leak into the next. The change is
    // harmless to the worker because the previous row waited in Saved until its detection was
    // recorded.
    quarantine_.quarantine_error = c.quarantine_error;
    // A folder per row (d0, d1 and so on) keeps the paths distinct, so no row is suppressed or
    // confused with an earlier one.
    const std::string dir = home_.Mkdir("d" + std::to_string(n++));
    std::string path = dir + "/file.bin";
    // Write takes a path relative to the home folder, so the home path and its slash are cut off
    // the front.
    if (c.file == "infected" || c.file == "missing") home_.Write(path.substr(home_.path().size() + 1), qxscan::qxtest::Eicar());
    if (c.file == "disinfectable") home_.Write(path.substr(home_.path().size() + 1), "keep this\n" + qxscan::qxtest::Eicar());
    if (c.file == "clean") home_.Write(path.substr(home_.path().size() + 1), "nothing");
    if (c.file == "replaced" || c.file == "unidentified") {
      home_.Write(path.substr(home_.path().size() + 1), qxscan::qxtest::Eicar());
    }
    if (c.file == "linked") {
      fs::create_directory_symlink(home_.Path("victim"), dir + "/sub");
      // The last part is a real file, but a folder on the way is a link. The remediation must
      // refuse to follow it, although the event carries the right identity for the target.
      path = dir + "/sub/evil.com";
    }
    ::services::ApEvent ev = Event(path, "", c.file != "unidentified");
    // Removed after the event took its identity, as when a file vanishes between the scan and the
    // remediation.
    if (c.file == "missing") fs::remove(path);
    if (c.file == "replaced") {
      // The scanned file is moved aside, not deleted. It keeps its inode, so the innocent file
      // written at the old path cannot receive the same one and pass for it.
      fs::rename(dir, dir + ".scanned");
      fs::create_directory(dir);
      home_.Write(path.substr(home_.path().size() + 1), "innocent");
    }
    EXPECT_EQ(m.Verdict(ev), c.verdict) << c.name;
    ::services::ApEvent got = Saved(ev.id());
    EXPECT_EQ(got.action(), c.recorded) << c.name;
    EXPECT_EQ(got.meta().count("rem_at"), c.rem_at ? 1u : 0u) << c.name;
    // The count is tested again because at() throws on a missing key, which would end the whole
    // table at one failed row.
    if (c.rem_at && got.meta().count("rem_at")) {
      EXPECT_EQ(got.meta().at("rem_at"), "1800000000") << c.name;
    }
    EXPECT_EQ(got.meta().count("rem_qid"), c.rem_qid ? 1u : 0u) << c.name;
    if (c.rem_err.empty()) {
      EXPECT_EQ(got.meta().count("rem_err"), 0u) << c.name;
    } else {
      ASSERT_EQ(got.meta().count("rem_err"), 1u) << c.name;
      if (c.rem_err != "*") {
        EXPECT_EQ(got.meta().at("rem_err"), c.rem_err) << c.name;
      }
    }
    // The linked row is left out here because its path leads to the victim, whose content is
    // compared after the loop.
    if (c.file != "linked") {
      EXPECT_EQ(Exists(path), c.file_left) << c.name;
    }
    // Neither file may be touched: not the innocent one now at the path, nor the infected one that
    // was moved away.
    if (c.file == "replaced") {
      EXPECT_EQ(base::testing::ReadFile(path), "innocent") << c.name;
      EXPECT_EQ(base::testing::ReadFile(dir + ".scanned/file.bin"), qxscan::qxtest::Eicar()) << c.name;
    }
  }
  EXPECT_EQ(base::testing::ReadFile(victim), qxscan::qxtest::Eicar());
  // d8 belongs to the ninth row, "disinfect": the test string is cut out and the line before it
  // stays.
  EXPECT_EQ(base::testing::ReadFile(home_.Path("d8/file.bin")), "keep this\n");
  // One line per row, whether or not the remediation worked.
  EXPECT_EQ(LogCount("threat detected"), std::size(cases));
}

// The access is answered without waiting for the file to be taken: denied at
// once while the quarantine runs on the remediation worker; the detection is
// recorded after the quarantine, as quarantined.
TEST_F(ApManagerTest, VerdictDoesNotWaitForTheQuarantine) {
  SetApOptions(::services::Quarantine, ::services::Skip, true);
  HoldQuarantine();
  ApManager& m = Manager();
  const std::string path = Infected("held.com");
  const ::services::ApEvent ev = Event(path);
  // Runs on its own thread, so a Verdict that waited for the quarantine would show up as a failed
  // check and not as a test that hangs here.
  std::future<int64_t> verdict = std::async(std::launch::async, [&] { return m.Verdict(ev); });
  // EXPECT and not ASSERT, because leaving early would run the destructor of the async future,
  // which waits for Verdict before TearDown can open the gate.
  EXPECT_TRUE(Eventually([&] { return verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(Eventually([&] { return held_.load() == 1; }));
  // With the worker at the gate the access is already denied, yet the file is still in place and
  // nothing is recorded. The record has to wait for the outcome.
  EXPECT_FALSE(ap_history_.Get(ev.id()).ok());
  EXPECT_TRUE(Exists(path));
  ReleaseQuarantine();
  EXPECT_EQ(verdict.get(), kVerdictInfected);
  const ::services::ApEvent got = Saved(ev.id());
  EXPECT_EQ(got.action(), ::services::Quarantine) << got.ShortDebugString();
  EXPECT_EQ(got.meta().count("rem_qid"), 1u);
  EXPECT_EQ(got.meta().count("rem_at"), 1u);
  EXPECT_FALSE(Exists(path));
}

// A file read again while it waits to be taken (its writer's close, another
// reader) is denied again, but taken and recorded once: a second taking
// could only fail on a file already gone and record that failure.
TEST_F(ApManagerTest, AFileJudgedAgainWhileItWaitsIsTakenOnce) {
  SetApOptions(::services::Quarantine, ::services::Skip, true);
  HoldQuarantine();
  ApManager& m = Manager();
  const std::string path = Infected("twice.com");
  // Both events are made while the file exists, so they carry the same path and identity and
  // differ by id.
  const ::services::ApEvent first = Event(path), again = Event(path);
  ASSERT_NE(first.id(), again.id());
  EXPECT_EQ(m.Verdict(first), kVerdictInfected);
  // Makes sure the first detection is in the worker's hands, so the second arrives while that
  // quarantine is under way.
  ASSERT_TRUE(Eventually([&] { return held_.load() == 1; }));
  EXPECT_EQ(m.Verdict(again), kVerdictInfected);
  ReleaseQuarantine();
  const ::services::ApEvent got = Saved(first.id());
  EXPECT_EQ(got.action(), ::services::Quarantine) << got.ShortDebugString();
  EXPECT_FALSE(Exists(path));
  // What must not happen is checked after Close, when no worker can still start a second
  // quarantine or add a late record.
  m.Close();
  EXPECT_EQ(held_.load(), 1);
  EXPECT_FALSE(ap_history_.Get(again.id()).ok());
}

// With the remediation queue full the file is still denied, and its
// detection is recorded as pending, for the user to decide on; the queued
// ones are taken once the worker gets to them.
TEST_F(ApManagerTest, FullRemediationQueueLeavesTheDetectionDeniedAndPending) {
  SetApOptions(::services::Quarantine, ::services::Skip, true);
  HoldQuarantine();
  ApManager& m = Manager(std::chrono::seconds(10), 1, /*remediation_queue=*/1);
  const std::string a = Infected("a.com"), b = Infected("b.com"), c = Infected("c.com");
  const ::services::ApEvent ea = Event(a), eb = Event(b), ec = Event(c);
  // With one worker and one queue place, a is held at the gate, b takes the place and c finds
  // none. The wait for held_ is essential: while a was still in the queue, b would be the one
  // turned away.
  EXPECT_EQ(m.Verdict(ea), kVerdictInfected);
  ASSERT_TRUE(Eventually([&] { return held_.load() == 1; }));  // the worker holds a
  EXPECT_EQ(m.Verdict(eb), kVerdictInfected);                  // b waits in the queue
  EXPECT_EQ(m.Verdict(ec), kVerdictInfected);                  // no room for c
  EXPECT_EQ(m.PendingRemediations(), 1);
  EXPECT_EQ(LogCount("remediation queue full, detection left pending"), 1u);
  // c is recorded while the gate is still closed, so its record does not depend on the busy
  // worker. It has no rem_qid, as it never reached quarantine.
  const ::services::ApEvent pending = Saved(ec.id());
  EXPECT_EQ(pending.action(), ::services::Prompt) << pending.ShortDebugString();
  EXPECT_EQ(pending.meta().count("rem_qid"), 0u);
  EXPECT_TRUE(Exists(c));

  ReleaseQuarantine();
  // Saved returns once the detection is recorded, which follows its quarantine, so the checks that
  // a and b are gone need no waiting of their own.
  EXPECT_EQ(Saved(ea.id()).action(), ::services::Quarantine);
  EXPECT_EQ(Saved(eb.id()).action(), ::services::Quarantine);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  // The user's decision takes the pending one.
  const ::services::ApRemediationResponse r =
      RemediateApThreat(services::AclLocalSecurityContext(), &core_, &m, ec.id(), ::services::Quarantine);
  // The gate is open by now, so a quarantine begun by this decision passes the hook at once.
  EXPECT_TRUE(r.value()) << r.reason();
  EXPECT_FALSE(Exists(c));
}

// Repeats of one prompted path within the window give one detection; each
// repeat renews the window; the user's decision ends it.
TEST_F(ApManagerTest, PromptSuppression) {
  SetApOptions(::services::Prompt, ::services::Skip, false);
  ApManager& m = Manager(std::chrono::seconds(10));
  const std::string path = Infected("p.com");
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  // The first prompt at 0 s opens a window to 10 s, and the repeat at 5 s moves its end to 15 s.
  // This repeat comes at 13 s, past the first window but inside the renewed one, and moves the end
  // to 23 s.
  clock_.Advance(std::chrono::seconds(8));
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  EXPECT_EQ(LogCount("already prompted, suppressing"), 2u);
  // Three verdicts, two suppressed, one record. A suppressed repeat is still denied.
  EXPECT_TRUE(Eventually([&] { return ap_history_.size() == 1; }));
  // Another path is not suppressed.
  EXPECT_EQ(m.Verdict(Event(Infected("q.com"))), kVerdictInfected);
  EXPECT_TRUE(Eventually([&] { return ap_history_.size() == 2; }));
  // Past the window (once purged): prompted again. The purger must be back
  // asleep first, or it would sleep from the new time and never wake.
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  // Moves the clock from 13 s to 24 s, past the 23 s at which the windows of both paths end. That
  // is why the count of prompted paths can fall to zero.
  clock_.Advance(std::chrono::seconds(11));
  ASSERT_TRUE(Eventually([&] { return m.PromptedPaths() == 0; }));
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  EXPECT_TRUE(Eventually([&] { return ap_history_.size() == 3; }));
  // Decided: prompted again at once.
  m.ForgetPrompted(path);
  // No time has passed since the last prompt, so the record that follows is due to the forgotten
  // path and not to an expired window.
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  EXPECT_TRUE(Eventually([&] { return ap_history_.size() == 4; }));
  EXPECT_EQ(LogCount("already prompted, suppressing"), 2u);
}

TEST_F(ApManagerTest, SuppressionWindowIsAtLeastOneSecond) {
  SetApOptions(::services::Prompt, ::services::Skip, false);
  // A window of zero would suppress nothing. The repeat after 900 ms is still suppressed, which
  // shows that the setting was raised.
  ApManager& m = Manager(std::chrono::nanoseconds(0));
  const std::string path = Infected("p.com");
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  clock_.Advance(std::chrono::milliseconds(900));
  EXPECT_EQ(m.Verdict(Event(path)), kVerdictInfected);
  EXPECT_EQ(LogCount("already prompted, suppressing"), 1u);
}

TEST_F(ApManagerTest, ProcessDetails) {
  Process(123, "Preview", "Preview");
  procs_->paths[123] = "/Applications/Preview.app/Contents/MacOS/Preview";
  Process(124, "bash");
  struct Case {
    // The event's by is a pid in text form. It becomes the application's name if there is one,
    // else the process name, else "pid:125". Text that is not a number, such as "12x", stays as it
    // is and adds no pid to the record.
    std::string by;
    std::string want_by;
    bool pid;
    std::string pid_path;  // "" none
  };
  const Case cases[] = {
      {"123", "Preview", true, "/Applications/Preview.app/Contents/MacOS/Preview"},
      {"124", "bash", true, ""},
      {"125", "pid:125", true, ""},
      {"", "", false, ""},
      {"12x", "12x", false, ""},
  };
  // Skip leaves the file where it is and never prompts, so the same path can serve each row
  // without being suppressed.
  SetApOptions(::services::Skip, ::services::Skip, false);
  ApManager& m = Manager();
  for (const auto& c : cases) {
    ::services::ApEvent ev = Event(Infected("f.com"), c.by);
    m.Verdict(ev);
    ::services::ApEvent got = Saved(ev.id());
    EXPECT_EQ(got.by(), c.want_by) << c.by;
    EXPECT_EQ(got.meta().count("pid"), c.pid ? 1u : 0u) << c.by;
    if (c.pid) {
      EXPECT_EQ(got.meta().at("pid"), c.by);
    }
    // A missing pid_path reads as empty, so process 124, whose path is not in the table, compares
    // equal to "".
    EXPECT_EQ(got.meta().count("pid_path") ? got.meta().at("pid_path") : "", c.pid_path) << c.by;
  }
}

// With notifications off a quarantined detection is recorded, not
// broadcast; a prompt is broadcast regardless. One worker keeps the order.
TEST_F(ApManagerTest, BroadcastOnlyWhenNotifyingOrPrompting) {
  // Has room for both detections, so a wrongly sent first broadcast would be kept and seen, not
  // lost for lack of space.
  base::Channel<services::ActivityEventPtr> listener(16);
  core_.Activity()->Register(&listener);
  ApManager& m = Manager(std::chrono::seconds(10), 1);
  SetApOptions(::services::Quarantine, ::services::Skip, false);
  ::services::ApEvent quiet = Event(Infected("quiet.com"), "");
  m.Verdict(quiet);
  SetApOptions(::services::Prompt, ::services::Skip, false);
  ::services::ApEvent asked = Event(Infected("asked.com"), "77");
  m.Verdict(asked);
  auto got = listener.ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  const ::services::ActivityEvent& a = **got;
  EXPECT_EQ(a.observer().kind(), ::services::ActivityEvent_ObserverKind_AP);
  // A broadcast of the quiet detection would be caught either here, by its id, or by the
  // TryReceive at the end.
  EXPECT_EQ(a.observer().id(), asked.id());
  EXPECT_EQ(a.action(), ::services::ActivityEvent_Action_Access);
  EXPECT_EQ(a.outcome(), ::services::ActivityEvent_Outcome_ThreatDetected);
  EXPECT_EQ(a.completion(), ::services::ActivityEvent_Completion_Prompt);
  EXPECT_EQ(a.source().kind(), ::services::ActivityEvent_ObjectKind_Process);
  // No process 77 is registered, so the source falls back to "pid:77", while the data keeps the
  // bare number.
  EXPECT_EQ(a.source().id(), "pid:77");
  EXPECT_EQ(a.target().kind(), ::services::ActivityEvent_ObjectKind_File);
  EXPECT_EQ(a.target().id(), files_ + "/asked.com");
  EXPECT_EQ(a.data().at("rem_act"), "Prompt");
  EXPECT_EQ(a.data().at("threat"), "EICAR-Test-File");
  EXPECT_EQ(a.data().at("pid"), "77");
  EXPECT_EQ(a.at(), 1'800'000'000);
  // The silence concerns the broadcast alone: the quarantined detection is in the history all the
  // same.
  EXPECT_TRUE(ap_history_.Get(quiet.id()).ok());
  EXPECT_FALSE(listener.TryReceive().has_value());
  m.Close();
  // The channel is local and dies before core_ does, so it must be taken off the list. Close comes
  // first, so no worker is still broadcasting to it.
  core_.Activity()->Unregister(&listener);
}

TEST_F(ApManagerTest, ConstructionNeedsTheApLogger) {
  log::Environment env;
  // The list of services is empty, so the log service itself is valid but has no "ap" entry for
  // the manager to use.
  auto svc = log::NewService(false, {}, env);
  ASSERT_TRUE(svc.ok());
  services::testing::FakeCoreServices bare;
  bare.log = &*svc;
  auto m = ApManager::New(&bare, ApManagerOptions{});
  // ASSERT, because the error may be read only from a failed result.
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "ap not configured");
}

}  // namespace
}  // namespace tavro::agent
