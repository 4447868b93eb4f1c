/*
 * Checks how detected threats are acted on, from one file up to a whole scan record.
 * RemediateFile, DisinfectThreat and RemoveFile run on real files; RemediateApThreat and
 * RemediateScanThreats sit above them and also update a stored event or a record in memory. The
 * fixture's quarantine, settings, histories and scan plugin are shared within a test, and the
 * plugin's running counters (scans, syncs, flushes) show which side effects took place. Files are
 * written first, then removed, swapped or changed, and acted on last, so the outcome depends on
 * the disk at the time of the action.
 */
#include "tavro/agent/remediation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/eventually.h"
#include "tavro/agent/remediation_fixture.h"

namespace tavro::agent {
namespace {

namespace fs = std::filesystem;
using ::services::ScanAction;

class RemediationTest : public testing::RemediationFixture {};

// Each action on a file that is there and on one that is gone.
TEST_F(RemediationTest, RemediateFileByAction) {
  // `action` is what is asked for and `taken` what the result reports. They differ in two rows,
  // where a missing file is to be quarantined or disinfected: with nothing left to act on, the
  // outcome is reported as Delete and is no error.
  struct Case {
    const char* name;
    ScanAction action;
    bool present;
    ScanAction taken;
    std::string error;  // "" for none
    bool file_left;
  };
  // The order of the rows matters: a row's index names its file, so the checks after the loop find
  // the disinfected file as case7.bin and the excluded one as case9.bin. A row added anywhere but
  // at the end shifts those names.
  const Case cases[] = {
      {"skip", ::services::Skip, true, ::services::Skip, "", true},
      {"prompt", ::services::Prompt, true, ::services::Prompt, "action required", true},
      {"unknown", static_cast<ScanAction>(9), true, static_cast<ScanAction>(9), "unexpected action", true},
      {"delete", ::services::Delete, true, ::services::Delete, "", false},
      {"delete missing", ::services::Delete, false, ::services::Delete, "", false},
      {"quarantine", ::services::Quarantine, true, ::services::Quarantine, "", false},
      {"quarantine missing", ::services::Quarantine, false, ::services::Delete, "", false},
      {"disinfect", ::services::Disinfect, true, ::services::Disinfect, "", true},
      {"disinfect missing", ::services::Disinfect, false, ::services::Delete, "", false},
      {"exclude", ::services::Exclude, true, ::services::Exclude, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The file has a clean part as well as the signature, so the same kind of file serves the
    // disinfect row, which must leave something behind, and all the others.
    const std::string path = Disinfectable("case" + std::to_string(n++) + ".bin");
    if (!c.present) fs::remove(path);
    FileActionResult r = RemediateFile(services::AclLocalSecurityContext(), &core_, c.action, path, "EICAR");
    EXPECT_EQ(r.action, c.taken) << c.name;
    EXPECT_EQ(r.error.ok() ? "" : r.error.Text(), c.error) << c.name;
    EXPECT_EQ(Exists(path), c.file_left) << c.name;
    // An id is expected only when a file really went into quarantine. In the "quarantine missing"
    // row the action is Quarantine but `present` is false, so the id must be empty.
    EXPECT_EQ(r.quarantine_id.empty(), !(c.action == ::services::Quarantine && c.present)) << c.name;
  }
  // The disinfected file kept its clean part only.
  EXPECT_EQ(base::testing::ReadFile(files_ + "/case7.bin"), "keep this\n");
  // Exclude: in the user's list, and the scan plugin re-applied its settings.
  auto excluded = settings_->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal);
  // A size of one also shows that the other nine rows added no exclusion. The test stops here on a
  // mismatch because the next line indexes the list.
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0], files_ + "/case9.bin");
  // The counter covers the whole table, so one sync means that the exclusion caused it and the
  // other actions caused none.
  EXPECT_EQ(scan_->syncs.load(), 1);
}

TEST_F(RemediationTest, PermissionsOfQuarantineAndExclude) {
  const services::SecurityContext nobody("client", {});
  const std::string path = Infected("a.com");
  // The refusal has to come before any work on the file: it stays in place and the quarantine
  // gains no entry.
  FileActionResult q = RemediateFile(nobody, &core_, ::services::Quarantine, path, "EICAR");
  EXPECT_TRUE(q.error.Is(services::ErrAccessDenied())) << q.error.Text();
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(quarantine_.Size(), 0u);
  // The file is still there after the refused quarantine, so this exclusion is tried on an
  // existing path. A refusal must neither add to the list nor make the scan plugin sync.
  FileActionResult x = RemediateFile(nobody, &core_, ::services::Exclude, path, "EICAR");
  EXPECT_FALSE(x.error.ok());
  EXPECT_TRUE(settings_->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal).empty());
  EXPECT_EQ(scan_->syncs.load(), 0);

  // Same file and same action, with one permission added. The id is checked too because a file
  // that had vanished would also give success, but as Delete and with no id.
  const services::SecurityContext holder("client", {services::QuarantineActions});
  FileActionResult ok = RemediateFile(holder, &core_, ::services::Quarantine, path, "EICAR");
  EXPECT_TRUE(ok.error.ok()) << ok.error.Text();
  EXPECT_FALSE(ok.quarantine_id.empty());
}

TEST_F(RemediationTest, DisinfectionOutcomes) {
  // The engine finds nothing in a clean file: the scan ends without an
  // event for it.
  auto [a1, e1] = DisinfectThreat(scan_.get(), CleanFile("clean.txt"));
  // The action stays Disinfect even when the attempt fails; the error alone tells the two outcomes
  // apart.
  EXPECT_EQ(a1, ::services::Disinfect);
  EXPECT_EQ(e1.Text(), "unexpected error");
  // Clean bytes before the signature: the stand-in engine keeps them.
  auto [a2, e2] = DisinfectThreat(scan_.get(), Disinfectable("ok.bin"));
  EXPECT_TRUE(e2.ok()) << e2.Text();
  EXPECT_EQ(a2, ::services::Disinfect);
  // With no scan plugin the answer is ErrNoScan whatever the path: "/x" is not created by this
  // test.
  auto [a3, e3] = DisinfectThreat(nullptr, "/x");
  EXPECT_TRUE(e3.Is(services::ErrNoScan()));
}

// A folder on the way replaced by a link between detection and remediation:
// the file the link leads to is neither deleted, quarantined, disinfected
// nor excluded-by-accident, for every action that touches files.
TEST_F(RemediationTest, SymlinkSwapTouchesNothingOutside) {
  const std::string victim_dir = home_.Mkdir("victim");
  // The victim has the same file name as the detected file, so a link that replaces only the
  // folder still leads to it: user0/Downloads/evil.com resolves to victim/evil.com.
  const std::string victim = home_.Write("victim/evil.com", qxscan::qxtest::Eicar());
  struct Case {
    const char* name;
    ScanAction action;
  };
  const Case cases[] = {{"delete", ::services::Delete},
                        {"quarantine", ::services::Quarantine},
                        {"disinfect", ::services::Disinfect}};
  int n = 0;
  for (const auto& c : cases) {
    // Two swaps for each action: false replaces the Downloads folder with a link, true replaces
    // the file itself. A check of the last component alone would miss the first.
    for (bool last_component : {false, true}) {
      // A new folder per run, user0 to user5 for three actions times two swaps, so no run meets
      // the links left by an earlier one.
      const std::string dir = home_.Mkdir("user" + std::to_string(n++));
      const std::string path = dir + "/Downloads/evil.com";
      // Write takes a path relative to the home folder. The substr drops the home path and the
      // slash after it, leaving for example "user0/Downloads/evil.com".
      home_.Write(path.substr(home_.path().size() + 1), qxscan::qxtest::Eicar());
      std::optional<FileIdentity> recorded;
      // The identity is read before the swap, as at detection time; read afterwards, it would not
      // describe the detected file.
      auto seen = InspectFile(path);
      ASSERT_TRUE(seen.ok() && seen->has_value());
      recorded = **seen;
      if (last_component) {
        fs::remove(path);
        fs::create_symlink(victim, path);
      } else {
        fs::remove_all(dir + "/Downloads");
        fs::create_directory_symlink(victim_dir, dir + "/Downloads");
      }
      FileActionResult r = RemediateFile(services::AclLocalSecurityContext(), &core_, c.action, path, "EICAR");
      EXPECT_FALSE(r.error.ok()) << c.name << " last=" << last_component;
      // The exact errno matters: a missing file counts as a successful delete, so ELOOP shows that
      // the link was noticed and not taken for a file that is gone.
      EXPECT_EQ(r.error.Errno(), ELOOP) << c.name << " " << r.error.Text();
      // The content is compared as well as the existence, since disinfecting rewrites a file in
      // place and would leave it existing.
      EXPECT_EQ(base::testing::ReadFile(victim), qxscan::qxtest::Eicar()) << c.name;
      EXPECT_TRUE(Exists(victim)) << c.name;
      // The link is reported ahead of the identity: the result is ELOOP, not ErrFileReplaced,
      // although an identity was given.
      EXPECT_TRUE(RemoveFile(path, recorded).Errno() == ELOOP) << c.name;
    }
  }
  EXPECT_EQ(quarantine_.Size(), 0u);
  // Two of the six runs asked for Disinfect, yet no scan was counted: the link is refused before
  // the engine gets the path.
  EXPECT_EQ(scan_->scans.load(), 0);
}

// Another regular file put in place of the detected one: a recorded
// identity refuses it; a file of another kind is refused always.
TEST_F(RemediationTest, RecordedIdentityAndFileKind) {
  const std::string path = Infected("a.com");
  auto seen = InspectFile(path);
  ASSERT_TRUE(seen.ok() && seen->has_value());
  const FileIdentity recorded = **seen;
  const std::string other = home_.Write("other.com", "someone else's");
  // The rename puts a different regular file at the path with no link involved, so the recorded
  // identity is the only thing that can tell them apart.
  fs::rename(other, path);
  EXPECT_TRUE(RemoveFile(path, recorded).Is(ErrFileReplaced()));
  EXPECT_TRUE(Exists(path));
  FileActionResult r =
      RemediateFile(services::AclLocalSecurityContext(), &core_, ::services::Delete, path, "EICAR", recorded);
  EXPECT_TRUE(r.error.Is(ErrFileReplaced()));
  // Without an identity the same replacement file is removed. The identity is optional, and
  // leaving it out gives up this protection.
  EXPECT_TRUE(RemoveFile(path).ok());

  // The same file changed in status since (its mode, here) is not the file
  // that was judged either.
  const std::string changed = Infected("b.com");
  auto judged = InspectFile(changed);
  ASSERT_TRUE(judged.ok() && judged->has_value());
  // Change times can be coarser than the gap between creating the file and changing its mode, so a
  // single chmod could leave the same ctime_ns. The mode is set again on each try until the time
  // differs from the judged one.
  ASSERT_TRUE(base::testing::Eventually([&] {
    ::chmod(changed.c_str(), 0640);
    auto now = InspectFile(changed);
    return now.ok() && now->has_value() && (*now)->ctime_ns != (**judged).ctime_ns;
  }));
  // The path still names the same file with the same content; only its change time differs, and
  // that is enough for a refusal.
  EXPECT_TRUE(RemoveFile(changed, **judged).Is(ErrFileReplaced()));
  EXPECT_TRUE(Exists(changed));

  const std::string folder = home_.Mkdir("files/folder.com");
  EXPECT_TRUE(RemoveFile(folder).Is(ErrNotRegularFile()));
  EXPECT_TRUE(Exists(folder));
  // Nothing writes to this pipe, so a plain blocking open for reading would hang. The refusal has
  // to come from the kind of the file, without waiting for data.
  const std::string fifo = files_ + "/pipe.com";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileActionResult f = RemediateFile(services::AclLocalSecurityContext(), &core_, ::services::Quarantine, fifo, "EICAR");
  EXPECT_TRUE(f.error.Is(ErrNotRegularFile()));
  EXPECT_TRUE(Exists(fifo));
}

TEST(FileIdentityText, RoundTripAndBadInput) {
  // With the change time left at its default, the text has two parts and no trailing colon.
  EXPECT_EQ(FormatFileIdentity({2049, 1234567}), "2049:1234567");
  EXPECT_EQ(ParseFileIdentity("2049:1234567"), (FileIdentity{2049, 1234567}));
  EXPECT_EQ(ParseFileIdentity("18446744073709551615:0"), (FileIdentity{UINT64_MAX, 0}));
  // With the change time, as recorded now; without it, as in older records.
  EXPECT_EQ(FormatFileIdentity({2049, 1234567, 1700000000123456789}), "2049:1234567:1700000000123456789");
  EXPECT_EQ(ParseFileIdentity("2049:1234567:1700000000123456789"), (FileIdentity{2049, 1234567, 1700000000123456789}));
  // A missing change time becomes the marker kNoCtime, so a two-part record can be told from one
  // that holds a time.
  EXPECT_EQ(ParseFileIdentity("2049:1234567")->ctime_ns, scan::kNoCtime);
  // The long numbers sit one past a limit: 9223372036854775808 is too large for a signed 64-bit
  // change time, and 18446744073709551616 for an unsigned 64-bit first part. Signs, spaces, empty
  // parts and a fourth part are refused as well.
  for (const char* bad : {"", ":", "1:", ":1", "1", "1:2:", "1:2:3:4", "1:2:-3", "1:2:9223372036854775808", "a:1",
                          "1:b", "-1:2", " 1:2", "1:2 ", "1;2", "18446744073709551616:1"}) {
    EXPECT_FALSE(ParseFileIdentity(bad).has_value()) << bad;
  }
}

TEST_F(RemediationTest, RemediateApThreat) {
  // Saves an event that still waits for a decision (Prompt). The ASSERT leaves only this lambda,
  // so a failed save is reported but the test carries on.
  auto stored = [&](const std::string& id, const std::string& path) {
    ::services::ApEvent ev;
    ev.set_id(id);
    ev.set_object(path);
    ev.set_threat("EICAR");
    ev.set_action(::services::Prompt);
    ASSERT_TRUE(ap_history_.Save(ev).ok());
  };
  const services::SecurityContext local = services::AclLocalSecurityContext();

  auto unknown = RemediateApThreat(local, &core_, nullptr, "nope", ::services::Delete);
  EXPECT_FALSE(unknown.value());
  EXPECT_EQ(unknown.reason(), "ap event not found");

  stored("e1", Infected("p1.com"));
  auto prompt = RemediateApThreat(local, &core_, nullptr, "e1", ::services::Prompt);
  EXPECT_FALSE(prompt.value());
  EXPECT_EQ(prompt.reason(), "action required");
  // Prompt is not a decision: the event keeps its action and gets no rem_at, so the Skip below can
  // still settle the same event.
  EXPECT_EQ(ap_history_.Get("e1")->action(), ::services::Prompt);
  EXPECT_EQ(ap_history_.Get("e1")->meta().count("rem_at"), 0u);

  auto skip = RemediateApThreat(local, &core_, nullptr, "e1", ::services::Skip);
  EXPECT_TRUE(skip.value()) << skip.reason();
  EXPECT_EQ(ap_history_.Get("e1")->action(), ::services::Skip);
  EXPECT_EQ(ap_history_.Get("e1")->meta().count("rem_at"), 1u);
  EXPECT_EQ(scan_->flushes.load(), 1);

  stored("e2", Infected("p2.com"));
  auto q = RemediateApThreat(local, &core_, nullptr, "e2", ::services::Quarantine);
  EXPECT_TRUE(q.value()) << q.reason();
  EXPECT_EQ(q.action(), ::services::Quarantine);
  EXPECT_FALSE(ap_history_.Get("e2")->meta().at("rem_qid").empty());
  // The count is still the one from the Skip above, since the counter runs through the whole test.
  EXPECT_EQ(scan_->flushes.load(), 1) << "no flush for quarantine";

  // Quarantining it again: the file is gone, which counts as deleted.
  auto again = RemediateApThreat(local, &core_, nullptr, "e2", ::services::Quarantine);
  EXPECT_TRUE(again.value());
  EXPECT_EQ(again.action(), ::services::Delete);

  stored("e3", Infected("p3.com"));
  // The caller may act on these events but lacks the quarantine permission. The refusal arrives as
  // the result's reason, and the file stays.
  const services::SecurityContext no_quarantine("client", {services::ApActions});
  auto denied = RemediateApThreat(no_quarantine, &core_, nullptr, "e3", ::services::Quarantine);
  EXPECT_FALSE(denied.value());
  EXPECT_EQ(denied.reason(), services::ErrAccessDenied().Text());
  EXPECT_TRUE(Exists(files_ + "/p3.com"));
}

TEST_F(RemediationTest, RemediateScanThreats) {
  // The record lives only in memory here: RemediateScanThreats changes it in place, and the checks
  // below read it directly.
  services::ScanRecord rec;
  rec.id = "s1";
  auto add = [&](const std::string& id, const std::string& path) {
    ::services::ScanEvent ev;
    ev.set_id(id);
    ev.set_object(path);
    ev.set_threat("EICAR");
    ev.set_action(::services::Skip);
    rec.threats[id] = std::make_shared<services::DetectedThreat>(ev);
  };
  const std::string gone = Infected("gone.com");
  add("t1", gone);
  // Removed after it was added, so the record names a file that no longer exists when the actions
  // run.
  fs::remove(gone);
  add("t2", Infected("here.com"));
  ::services::ScanRemediationRequest req;
  req.set_scanid("s1");
  auto act = [&](const std::string& id, ScanAction a) {
    auto* x = req.add_actions();
    x->set_eventid(id);
    x->set_action(a);
  };
  // The results come back in this order, one per action, so results[0] to results[4] match these
  // five calls, including the unknown id and the repeated one.
  act("t1", ::services::Quarantine);
  act("missing", ::services::Delete);
  act("t2", ::services::Quarantine);
  act("t2", ::services::Quarantine);
  act("t2", ::services::Prompt);
  auto results = RemediateScanThreats(services::AclLocalSecurityContext(), &core_, req, rec, logger_);
  ASSERT_EQ(results.size(), 5u);
  // The file was gone: reported as deleted, recorded as asked, no entry.
  EXPECT_TRUE(results[0].value());
  EXPECT_EQ(results[0].action(), ::services::Delete);
  EXPECT_EQ(rec.threats["t1"]->event.action(), ::services::Quarantine);
  EXPECT_EQ(rec.threats["t1"]->event.meta().count("rem_qid"), 0u);
  EXPECT_FALSE(results[1].value());
  EXPECT_EQ(results[1].reason(), "threat not found");
  EXPECT_TRUE(results[2].value());
  EXPECT_EQ(results[2].action(), ::services::Quarantine);
  // The id from the first quarantine outlives the second, which found no file and stored nothing.
  EXPECT_FALSE(rec.threats["t2"]->event.meta().at("rem_qid").empty());
  // The second sees the first's effect.
  EXPECT_TRUE(results[3].value());
  EXPECT_EQ(results[3].action(), ::services::Delete);
  EXPECT_FALSE(results[4].value());
  EXPECT_EQ(results[4].reason(), "action required");
  EXPECT_EQ(rec.threats["t2"]->event.action(), ::services::Quarantine);
  // Counts threats by their recorded action, not requests: three quarantines were asked for, but
  // they concern two threats, t1 and t2.
  EXPECT_EQ(rec.actions[::services::Quarantine], 2);
  // One log line per requested action, so the two that failed are logged too.
  EXPECT_EQ(LogCount("threat remediated"), 5u);
}

// The seam the quarantine's disinfect-and-restore cleans its copy through.
TEST_F(RemediationTest, FileDisinfector) {
  auto disinfect = FileDisinfector(&core_);
  const std::string dirty = Disinfectable("copy.bin");
  EXPECT_TRUE(disinfect(dirty).ok());
  EXPECT_EQ(base::testing::ReadFile(dirty), "keep this\n");
  EXPECT_EQ(disinfect(CleanFile("clean.bin")).Text(), "unexpected error");
  // A null core still gives a callable; the error appears when it is called.
  EXPECT_TRUE(FileDisinfector(nullptr)("/x").Is(services::ErrNoScan()));
}

}  // namespace
}  // namespace tavro::agent
