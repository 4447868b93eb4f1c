/*
 * Runs SettingsStore against a real storage object whose saves can be made to fail, and checks
 * both what the getters return and what was written. Opening a second store on the same storage
 * stands for a restart, which is how the tests tell memory from disk. Many tests are tables in
 * which a null `want` means success and other values are the exact error text. The cases also fix
 * the order of checks, since a call that breaks two rules must report the first. Encryption is set
 * up once per suite and shared by the tests.
 */
#include "tavro/services/settings/settings_store.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/platform/machine.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/services/settings/settings_testing.h"

namespace tavro::services {
namespace {

using google::protobuf::util::MessageDifferencer;

// Given both to the device encryption and to the fake host identity. The proxy test switches to
// another id and must return to this one.
constexpr char kHostUuid[] = "4C4C4544-0042-3510-8048-B4C04F564433";

SecurityContext Caller(std::set<Permission> perms) { return SecurityContext("client-1", std::move(perms)); }
// Holds every listed permission but is still an ordinary caller, not the internal identity. The
// store tells them apart: this one sees a masked password and cannot reach the cloud lists.
SecurityContext Everything() {
  const auto& all = PermissionsAll();
  return Caller(std::set<Permission>(all.begin(), all.end()));
}
SecurityContext Nobody() { return Caller({}); }

class SettingsStoreTest : public testing::StoreFixture {
 protected:
  // A base::Error is true when it holds an error, so ASSERT_FALSE around a call means that the
  // call succeeded. InitPackage is skipped when another suite in the same process has already run
  // it.
  static void SetUpTestSuite() {
    if (!PackageInitialised()) (void)InitPackage();
    ASSERT_FALSE(InitDeviceCrypt(kHostUuid));
  }

  // Each call builds a new store on the fixture's storage, so whatever the result knows was read
  // from there or is a default. On failure it records the error and returns null, which callers do
  // not check.
  std::unique_ptr<SettingsStore> Open() {
    auto s = SettingsStore::Open(store_.get(), logger_);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    return s.ok() ? std::move(*s) : nullptr;
  }

  // The default arguments and fixed fields equal the store's own defaults, as the first test
  // checks. Other tests rely on this: setting one field on the result changes exactly one field of
  // a fresh store, so only that field's permission is asked for. A new default in the store must
  // be repeated here.
  GeneralOptions General(int qttl = 14, int rttl = 14, int upd = 30) {
    GeneralOptions o;
    o.set_quarantinettl(qttl);
    o.set_scanreportttl(rttl);
    o.set_icon(GeneralOptions::Default);
    o.set_definitionupdate(upd);
    o.set_updates(GeneralOptions::Install);
    o.set_reportusage(true);
    return o;
  }
};

// ---- the record ----

TEST_F(SettingsStoreTest, DefaultsWhenNothingIsStored) {
  auto s = Open();
  EXPECT_EQ(s->DefVersion().version, "0");
  EXPECT_TRUE(s->DefVersion().timestamp.IsZero());
  EXPECT_EQ(s->GetMaxDefLag(), std::chrono::hours(24));
  EXPECT_EQ(s->GetScanAction(), Prompt);
  EXPECT_EQ(s->GetFeatures().status_size(), 4);
  // The fourth feature, SystemScan, is left out because its status depends on the machine at the
  // time of the read, not on the defaults.
  for (FeatureType t : {ActiveProtection, AppUpdate, DefUpdate}) {
    auto st = s->GetFeatureStatus(t);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->active());
    EXPECT_FALSE(st->ready());
  }
  // 9 is outside the known feature types; the lookup gives an empty optional rather than a default
  // status.
  EXPECT_FALSE(s->GetFeatureStatus(static_cast<FeatureType>(9)));
  EXPECT_TRUE(MessageDifferencer::Equals(s->GetGeneralOptions(), General()));
  EXPECT_EQ(s->GetApOptions().primaryaction(), Quarantine);
  EXPECT_EQ(s->GetApOptions().secondaryaction(), Delete);
  EXPECT_TRUE(s->GetApOptions().notifyon());
  EXPECT_EQ(s->GetScheduledScansOptions().primaryaction(), Quarantine);
  EXPECT_EQ(s->GetScheduledScansOptions().secondaryaction(), Delete);
  EXPECT_FALSE(s->DefUpdateStatus().updating);
  std::vector<std::string> ext = s->GetExcludedExt();
  EXPECT_EQ(ext.size(), 49u);
  EXPECT_TRUE(std::is_sorted(ext.begin(), ext.end()));
  // The sort compares bytes, so the capital D comes before lower-case letters.
  EXPECT_EQ(ext.front(), ".DS_Store");
  // A fresh store writes its defaults, in the golden form; the lists stay
  // unwritten.
  EXPECT_EQ(Stored("settings"), testing::Golden("settings_defaults.json", Stored("settings")));
  EXPECT_EQ(Stored("excluded-path"), "");
  EXPECT_EQ(Stored("excluded-ext"), "");
  // Failing to write them only logs.
  ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, "settings"));
  // The record was deleted just before, because with one present Open would read it and have no
  // defaults to save. Settings that cannot be written must not keep the store from opening.
  FailSaves(true);
  EXPECT_TRUE(SettingsStore::Open(store_.get(), logger_).ok());
  EXPECT_NE(log_out_->Text().find("failed to save default settings"), std::string::npos);
}

TEST_F(SettingsStoreTest, RecordsThatDoNotDecodeFailConstruction) {
  for (const char* key : {"settings", "excluded-path", "tcloud.excluded-path", "tcloud.excluded-fname",
                          "excluded-ext"}) {
    SCOPED_TRACE(key);
    // Cut off in the middle, so it fails to parse. A damaged record must stop Open: falling back
    // to defaults would silently drop the user's settings or exclusions.
    WriteStored(key, "{\"x\": ");
    auto s = SettingsStore::Open(store_.get(), logger_);
    EXPECT_FALSE(s.ok());
    // Removes the bad value so that the next round fails because of its own key and not this one.
    ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, key));
  }
  // Valid JSON this time, but one element is a number; a single wrong element refuses the whole
  // list instead of being skipped.
  WriteStored("excluded-ext", R"([".a", 3])");
  EXPECT_FALSE(SettingsStore::Open(store_.get(), logger_).ok());
  // A stored list replaces the 49 defaults rather than adding to them, and is sorted on reading:
  // two entries go in out of order and the same two come out in order.
  WriteStored("excluded-ext", R"([".zz", ".a"])");
  auto s = Open();
  EXPECT_EQ(s->GetExcludedExt(), (std::vector<std::string>{".a", ".zz"}));
}

TEST_F(SettingsStoreTest, SystemScanIsRefreshedOnRead) {
  // Replaces the machine's sources with fakes so that the result does not depend on the computer
  // running the test. The probe path does not exist yet, which reads as full disk access not
  // granted.
  platform::Machine::Sources src;
  src.power = std::make_shared<compat::FakePowerSource>();
  src.host = std::make_shared<compat::FakeHostIdentity>(kHostUuid);
  src.kernel = std::make_shared<compat::FakeKernelInfo>("21.0.0");
  src.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  src.full_disk_access_probe = dir_.path() + "/no-TCC";
  // Must stay in scope for all the reads below, since the status is worked out when it is asked
  // for.
  platform::ScopedMachine machine(src);

  auto s = Open();
  FeatureStatus stored;
  // Each stored value differs from what the read should give, so a status returned straight from
  // the record would fail the checks: inactive against active, "old" against the disk access text.
  stored.set_feature(SystemScan);
  stored.set_active(false);
  stored.set_reason("old");
  ASSERT_FALSE(s->SetFeatureStatus(stored));
  const std::string on_disk = Stored("settings");

  auto st = s->GetFeatureStatus(SystemScan);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->active());
  EXPECT_FALSE(st->ready());
  EXPECT_TRUE(st->error());
  EXPECT_EQ(st->reason(), "full disk access permission required");
  EXPECT_EQ(Stored("settings"), on_disk);  // reading changes nothing stored

  // The definitions version and the probe path are both put in place before the next read. No
  // feature status is written in between, so the change to ready comes from the refresh alone.
  ASSERT_FALSE(s->SetDefVersion("1.2", base::Time::FromUnix(1700000000)));
  std::filesystem::create_directory(src.full_disk_access_probe);
  // Kept in a variable because status() refers into the message. Looping directly over
  // GetFeatures().status() would leave the loop reading a destroyed temporary.
  const Features all = s->GetFeatures();
  for (const FeatureStatus& f : all.status()) {
    if (f.feature() != SystemScan) continue;
    EXPECT_TRUE(f.ready());
    EXPECT_FALSE(f.error());
    EXPECT_EQ(f.reason(), "");
  }
}

// Turning a feature off takes the permission that belongs to it: ApState, AppManageUpdates or
// DefManageUpdates. The permission is asked for only when the value changes, so setting
// ActiveProtection to the true it already has passes with no permissions.
TEST_F(SettingsStoreTest, SetFeatureState) {
  struct Case {
    const char* name;
    FeatureType feature;
    bool active;
    std::set<Permission> perms;
    const char* want;  // nullptr: success
  } cases[] = {
      {"ap off without ApState", ActiveProtection, false, {AppManageUpdates, DefManageUpdates}, "access denied"},
      {"ap off with ApState", ActiveProtection, false, {ApState}, nullptr},
      {"app updates off without the right", AppUpdate, false, {ApState, DefManageUpdates}, "access denied"},
      {"app updates off", AppUpdate, false, {AppManageUpdates}, nullptr},
      {"def updates off without the right", DefUpdate, false, {AppManageUpdates}, "access denied"},
      {"def updates off", DefUpdate, false, {DefManageUpdates}, nullptr},
      {"system scan needs nothing", SystemScan, false, {}, nullptr},
      {"same value needs nothing", ActiveProtection, true, {}, nullptr},
      {"unknown kind", static_cast<FeatureType>(9), true, {}, "unknown feature type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case saved, so that Open starts from the defaults, where every
    // feature tested for a permission is active.
    ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, "settings"));
    auto s = Open();
    // Gone again, to see whether the change saves.
    ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, "settings"));
    FeatureState st;
    st.set_feature(c.feature);
    st.set_active(c.active);
    base::Error err = s->SetFeatureState(Caller(c.perms), st);
    if (c.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(Stored("settings"), "");  // nothing saved
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // Saved, also when nothing changed.
    EXPECT_NE(Stored("settings"), "");
    // Read through a new store, so the value comes from the saved record and not from the memory
    // of `s`.
    auto back = Open()->GetFeatureStatus(c.feature);
    ASSERT_TRUE(back);
    // The active flag of SystemScan is computed on reading, so the false stored by its case would
    // not come back. For that feature only the save is checked.
    if (c.feature != SystemScan) {
      EXPECT_EQ(back->active(), c.active);
    }
  }
  // Other members of the status are kept.
  auto s = Open();
  // Sets a reason and an error that a default status does not have, so their loss would show after
  // the state change below.
  FeatureStatus f;
  f.set_feature(DefUpdate);
  f.set_active(true);
  f.set_reason("definitions too old");
  f.set_error(true);
  ASSERT_FALSE(s->SetFeatureStatus(f));
  FeatureState off;
  // `active` is left unset, which in protobuf reads as false, so this message turns the feature
  // off.
  off.set_feature(DefUpdate);
  ASSERT_FALSE(s->SetFeatureState(AclLocalSecurityContext(), off));
  EXPECT_EQ(s->GetFeatureStatus(DefUpdate)->reason(), "definitions too old");
  EXPECT_FALSE(s->GetFeatureStatus(DefUpdate)->active());
}

// Every committing setter: a failed save returns the store's error and
// leaves memory and disk as they were.
TEST_F(SettingsStoreTest, FailedSaveChangesNothing) {
  auto s = Open();
  // Moves the stored record away from the defaults first. The scan action must later read Delete;
  // if a failed save reset memory to the defaults, it would read Prompt instead.
  ASSERT_FALSE(s->SetScanAction(Delete));
  const std::string before = Stored("settings");
  // These messages all differ from the current values, so each setter really has something to
  // change. Where `active` is not set it is false, against a default of true.
  FeatureStatus fs;
  fs.set_feature(AppUpdate);
  FeatureState off;
  off.set_feature(ActiveProtection);
  ApOptions ap;
  ap.set_secondaryaction(Skip);
  ScheduledScansOptions ss;
  ss.set_primaryaction(Skip);
  // 5, 6 and 7 replace 14, 14 and 30, and the proxy brings in the credentials, so the failing save
  // also covers the path that encrypts them.
  GeneralOptions g = General(5, 6, 7);
  g.mutable_proxy()->set_server("proxy:8080");
  g.mutable_proxy()->set_password("secret");
  struct Case {
    const char* name;
    std::function<base::Error()> set;
  } cases[] = {
      {"feature status", [&] { return s->SetFeatureStatus(fs); }},
      {"feature state", [&] { return s->SetFeatureState(Everything(), off); }},
      {"def version", [&] { return s->SetDefVersion("9", base::Time::FromUnix(1)); }},
      {"scan action", [&] { return s->SetScanAction(Skip); }},
      {"max def lag", [&] { return s->SetMaxDefLag(std::chrono::seconds(1)); }},
      {"general", [&] { return s->SetGeneralOptions(Everything(), g); }},
      {"ap", [&] { return s->SetApOptions(Everything(), ap); }},
      {"scheduled", [&] { return s->SetScheduledScansOptions(Everything(), ss); }},
  };
  // Switched on only after `before` was taken and the messages built; from here each save fails.
  FailSaves(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.set();
    ASSERT_TRUE(err);
    // Looks for the storage error inside the text and not for equality, since the store may put
    // its own words around it.
    EXPECT_NE(err.Text().find("disk full"), std::string::npos) << err.Text();
    EXPECT_EQ(Stored("settings"), before);
  }
  // The loop compared the stored record; these reads check memory. A setter that changed its state
  // before saving would pass the loop and fail here.
  EXPECT_TRUE(s->GetFeatureStatus(AppUpdate)->active());
  EXPECT_TRUE(s->GetFeatureStatus(ActiveProtection)->active());
  EXPECT_EQ(s->DefVersion().version, "0");
  EXPECT_EQ(s->GetScanAction(), Delete);
  EXPECT_EQ(s->GetMaxDefLag(), std::chrono::hours(24));
  EXPECT_TRUE(MessageDifferencer::Equals(s->GetGeneralOptions(), General()));
  EXPECT_EQ(s->GetApOptions().secondaryaction(), Delete);
  EXPECT_EQ(s->GetScheduledScansOptions().primaryaction(), Quarantine);
}

TEST_F(SettingsStoreTest, ValuesSurviveARestart) {
  {
    // The inner block destroys this store before the second one opens, so only storage can carry
    // the values over.
    auto s = Open();
    // The small second argument is there to show that the timestamp is stored in full: the
    // comparison after the restart would fail if it were cut to whole seconds.
    ASSERT_FALSE(s->SetDefVersion("2026.1", base::Time::FromUnix(1797500000, 42)));
    // The one setter here that saves nothing. The new store must report no update running and
    // progress 0, not 50.
    s->SetDefUpdateStatus(true, 50);
    ASSERT_FALSE(s->SetScanAction(Skip));
    ASSERT_FALSE(s->SetMaxDefLag(std::chrono::hours(48)));
    GeneralOptions g = General();
    g.set_icon(GeneralOptions::None);
    g.set_reportusage(false);
    // Passes with no permissions because only the icon and the usage flag differ from the
    // defaults, and those two are free to change.
    ASSERT_FALSE(s->SetGeneralOptions(Nobody(), g));
    ApOptions ap;
    ap.set_primaryaction(Skip);
    // Skip for both actions avoids Quarantine, which would need QuarantineActions besides
    // ApActions.
    ap.set_secondaryaction(Skip);
    ap.set_notifyon(false);
    ASSERT_FALSE(s->SetApOptions(Caller({ApActions}), ap));
    ScheduledScansOptions ss;
    ss.set_primaryaction(Skip);
    ss.set_runcatchup(true);
    ASSERT_FALSE(s->SetScheduledScansOptions(Caller({ScheduleScanManage}), ss));
  }
  auto s = Open();
  EXPECT_EQ(s->DefVersion().version, "2026.1");
  EXPECT_EQ(s->DefVersion().timestamp, base::Time::FromUnix(1797500000, 42));
  EXPECT_FALSE(s->DefUpdateStatus().updating);
  EXPECT_EQ(s->DefUpdateStatus().progress, 0);
  EXPECT_EQ(s->GetScanAction(), Skip);
  EXPECT_EQ(s->GetMaxDefLag(), std::chrono::hours(48));
  EXPECT_EQ(s->GetGeneralOptions().icon(), GeneralOptions::None);
  EXPECT_FALSE(s->GetGeneralOptions().reportusage());
  EXPECT_EQ(s->GetApOptions().primaryaction(), Skip);
  EXPECT_EQ(s->GetApOptions().secondaryaction(), Skip);
  EXPECT_FALSE(s->GetApOptions().notifyon());
  EXPECT_EQ(s->GetScheduledScansOptions().primaryaction(), Skip);
  EXPECT_TRUE(s->GetScheduledScansOptions().runcatchup());
}

// ---- option rules ----

TEST_F(SettingsStoreTest, SetGeneralOptionsRules) {
  // Starts from the defaults and applies one change, so each case isolates one rule. `f` runs
  // before the lambda returns.
  auto with = [this](std::function<void(GeneralOptions&)> f) {
    GeneralOptions o = General();
    f(o);
    return o;
  };
  // Calling mutable_proxy() makes the proxy message present even when all three strings are empty.
  // The case "empty proxy is no change" depends on this: a present but empty proxy must need no
  // right.
  auto proxy = [&](std::string server, std::string user = "", std::string password = "") {
    return with([=](GeneralOptions& o) {
      o.mutable_proxy()->set_server(server);
      o.mutable_proxy()->set_user(user);
      o.mutable_proxy()->set_password(password);
    });
  };
  // The table fixes the order of checks: durations, enum values and lengths first, then
  // permissions, then the form of the server. So "proxy:" gives "access denied" to a caller with
  // no rights and "invalid format" to one with DefManageUpdates. A duration of 0 is refused even
  // with every right involved.
  struct Case {
    const char* name;
    GeneralOptions options;
    std::set<Permission> perms;
    const char* want;
  } cases[] = {
      // Durations first, before any permission.
      {"quarantine ttl 0", with([](auto& o) { o.set_quarantinettl(0); }), {}, "invalid duration"},
      {"quarantine ttl 0, every right", with([](auto& o) { o.set_quarantinettl(0); }),
       {ScanHistoryManage, QuarantineManage, AppManageUpdates, DefManageUpdates}, "invalid duration"},
      {"report ttl negative", with([](auto& o) { o.set_scanreportttl(-1); }), {}, "invalid duration"},
      {"update period 0", with([](auto& o) { o.set_definitionupdate(0); }), {}, "invalid duration"},
      {"unknown icon", with([](auto& o) { o.set_icon(static_cast<GeneralOptions::AppIcon>(7)); }), {},
       "invalid icon 7"},
      {"unknown update mode", with([](auto& o) { o.set_updates(static_cast<GeneralOptions::AppUpdate>(-2)); }),
       {}, "invalid update mode -2"},
      {"proxy text too long", proxy(std::string(2000, 'p')), {}, "proxy setting too long"},
      // One permission per changed field.
      {"report ttl", with([](auto& o) { o.set_scanreportttl(30); }), {QuarantineManage}, "access denied"},
      {"report ttl allowed", with([](auto& o) { o.set_scanreportttl(30); }), {ScanHistoryManage}, nullptr},
      {"quarantine ttl", with([](auto& o) { o.set_quarantinettl(30); }), {ScanHistoryManage}, "access denied"},
      {"quarantine ttl allowed", with([](auto& o) { o.set_quarantinettl(30); }), {QuarantineManage}, nullptr},
      {"updates", with([](auto& o) { o.set_updates(GeneralOptions::Notify); }), {DefManageUpdates},
       "access denied"},
      {"updates allowed", with([](auto& o) { o.set_updates(GeneralOptions::Notify); }), {AppManageUpdates}, nullptr},
      {"update period", with([](auto& o) { o.set_definitionupdate(60); }), {AppManageUpdates}, "access denied"},
      {"update period allowed", with([](auto& o) { o.set_definitionupdate(60); }), {DefManageUpdates}, nullptr},
      // Free to change.
      {"icon and usage", with([](auto& o) {
         o.set_icon(GeneralOptions::BW);
         o.set_reportusage(false);
       }),
       {}, nullptr},
      {"empty proxy is no change", proxy(""), {}, nullptr},
      // The proxy takes the right to manage definitions or application updates.
      {"proxy without a right", proxy("proxy:8080"), {ScanHistoryManage}, "access denied"},
      {"proxy user without a right", proxy("", "bob"), {}, "access denied"},
      {"proxy password without a right", proxy("", "", "pw"), {}, "access denied"},
      {"proxy with DefManageUpdates", proxy("proxy:8080"), {DefManageUpdates}, nullptr},
      {"proxy with AppManageUpdates", proxy("proxy:8080"), {AppManageUpdates}, nullptr},
      // The server's form is checked after the permissions.
      {"empty port", proxy("proxy:"), {}, "access denied"},
      {"empty port, allowed", proxy("proxy:"), {DefManageUpdates}, "invalid format"},
      {"empty host", proxy(":8080"), {DefManageUpdates}, "invalid format"},
      {"scheme", proxy("http://proxy:8080"), {DefManageUpdates}, nullptr},
      {"no port", proxy("proxy"), {DefManageUpdates}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a change accepted in one case would be the starting point of the next, and the
    // same value would then count as unchanged and skip its permission check.
    ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, "settings"));
    auto s = Open();
    base::Error err = s->SetGeneralOptions(Caller(c.perms), c.options);
    if (c.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
      // A refusal must leave both sides alone: memory still equals the defaults and the stored
      // text still equals the golden file that Open wrote.
      EXPECT_TRUE(MessageDifferencer::Equals(s->GetGeneralOptions(), General()));
      EXPECT_EQ(Stored("settings"), testing::ReadGolden("settings_defaults.json"));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    GeneralOptions want = c.options;
    // The store trims the server, so the expected value is trimmed as well. The has_proxy() test
    // matters because mutable_proxy() would create an empty proxy in `want`, and the comparison
    // treats a present message as different from an absent one.
    if (want.has_proxy()) want.mutable_proxy()->set_server(std::string(base::TrimSpace(want.proxy().server())));
    EXPECT_TRUE(MessageDifferencer::Equals(s->GetGeneralOptions(), want)) << s->GetGeneralOptions().DebugString();
  }
  EXPECT_TRUE(ErrInvalidDuration().Is(ErrInvalidDuration()));
}

TEST_F(SettingsStoreTest, ProxyCredentialsAreKeptEncrypted) {
  GeneralOptions o = General();
  // Spaces in front and a space and tab behind; the store must keep just "proxy.example:3128".
  o.mutable_proxy()->set_server("  proxy.example:3128 \t");
  o.mutable_proxy()->set_user("bob");
  o.mutable_proxy()->set_password("s3cr3t-pw");
  {
    auto s = Open();
    ASSERT_FALSE(s->SetGeneralOptions(Caller({DefManageUpdates}), o));
    EXPECT_EQ(s->GetGeneralOptions().proxy().server(), "proxy.example:3128");
    EXPECT_EQ(s->GetGeneralOptions().proxy().user(), "bob");
    EXPECT_EQ(s->GetGeneralOptions().proxy().password(), "s3cr3t-pw");
  }
  // Reads the raw stored text, because the getters decrypt and could not show whether the
  // credentials were written in plain form. Searching for the start of the password also catches a
  // shortened copy. The server is not encrypted and must be readable.
  const std::string stored = Stored("settings");
  EXPECT_EQ(stored.find("bob"), std::string::npos);
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
  EXPECT_NE(stored.find("\"server\": \"proxy.example:3128\""), std::string::npos);

  // After a restart, in plain text for the agent, masked for a network caller.
  auto s = Open();
  EXPECT_EQ(s->GetGeneralOptions().proxy().password(), "s3cr3t-pw");
  EXPECT_EQ(s->GetGeneralOptions(AclLocalSecurityContext()).proxy().password(), "s3cr3t-pw");
  // Having every permission does not lift the mask; only the internal identity, or the overload
  // without a context, gets the password. The user name is shown either way.
  GeneralOptions shown = s->GetGeneralOptions(Everything());
  EXPECT_EQ(shown.proxy().password(), kMaskedPassword);
  EXPECT_EQ(shown.proxy().user(), "bob");

  // What a network caller was shown, sent back with another field changed,
  // keeps the stored password and needs no proxy right.
  shown.set_icon(GeneralOptions::BW);
  // The store has to recognise the mask as "unchanged" before it compares the proxies. Otherwise
  // Nobody() would be refused for changing the password, or the mask itself would be saved as the
  // password.
  ASSERT_FALSE(s->SetGeneralOptions(Nobody(), shown));
  EXPECT_EQ(s->GetGeneralOptions().proxy().password(), "s3cr3t-pw");
  // Reopened to make sure the mask did not reach storage either.
  EXPECT_EQ(Open()->GetGeneralOptions().proxy().password(), "s3cr3t-pw");

  // An empty password stays empty, and is not masked.
  shown.mutable_proxy()->set_password("");
  // Clearing the password is a real change to the proxy, unlike sending back the mask, so it needs
  // one of the two update rights.
  ASSERT_FALSE(s->SetGeneralOptions(Caller({AppManageUpdates}), shown));
  EXPECT_EQ(s->GetGeneralOptions(Everything()).proxy().password(), "");
  EXPECT_EQ(s->GetGeneralOptions().proxy().user(), "bob");

  // Credentials of another machine read as empty; the read does not fail.
  ASSERT_FALSE(InitDeviceCrypt("00000000-0000-0000-0000-000000000001"));
  EXPECT_EQ(Open()->GetGeneralOptions().proxy().user(), "");
  // The encryption set-up belongs to the whole process, and the suite does it only once, so it has
  // to be put back here. Reading "bob" again also shows that opening with the other id left the
  // stored credentials untouched.
  ASSERT_FALSE(InitDeviceCrypt(kHostUuid));
  EXPECT_EQ(Open()->GetGeneralOptions().proxy().user(), "bob");
}

// Checks run in this order: the right to change the options, the primary action, the secondary
// action, then the extra right for Quarantine in either place. The first case breaks several rules
// and must report only "access denied". Prompt is a valid primary action for `ap`, but not for
// scheduled scans.
TEST_F(SettingsStoreTest, ActionRules) {
  struct Case {
    const char* name;
    bool ap;  // else the scheduled-scan options
    ScanAction primary, secondary;
    std::set<Permission> perms;
    const char* want;
  } cases[] = {
      {"ap without ApActions, also with bad actions", true, Exclude, Prompt, {QuarantineActions}, "access denied"},
      {"ap prompt", true, Prompt, Skip, {ApActions}, nullptr},
      {"ap exclude", true, Exclude, Skip, {ApActions}, "invalid primary action"},
      {"ap unknown primary", true, static_cast<ScanAction>(42), Skip, {ApActions}, "invalid primary action"},
      {"ap disinfect secondary", true, Delete, Disinfect, {ApActions}, "invalid secondary action"},
      {"ap prompt secondary", true, Delete, Prompt, {ApActions}, "invalid secondary action"},
      {"ap delete and skip", true, Delete, Skip, {ApActions}, nullptr},
      {"ap quarantine primary", true, Quarantine, Skip, {ApActions}, "insufficient permission for quarantine actions"},
      {"ap quarantine secondary", true, Delete, Quarantine, {ApActions},
       "insufficient permission for quarantine actions"},
      {"ap quarantine allowed", true, Quarantine, Quarantine, {ApActions, QuarantineActions}, nullptr},
      {"scheduled without the right", false, Delete, Skip, {ApActions}, "access denied"},
      {"scheduled prompt", false, Prompt, Skip, {ScheduleScanManage}, "invalid primary action"},
      {"scheduled exclude", false, Exclude, Skip, {ScheduleScanManage}, "invalid primary action"},
      {"scheduled disinfect", false, Disinfect, Skip, {ScheduleScanManage}, nullptr},
      {"scheduled prompt secondary", false, Delete, Prompt, {ScheduleScanManage}, "invalid secondary action"},
      {"scheduled unknown secondary", false, Delete, static_cast<ScanAction>(-1), {ScheduleScanManage},
       "invalid secondary action"},
      {"scheduled quarantine", false, Quarantine, Delete, {ScheduleScanManage},
       "insufficient permission for quarantine actions"},
      {"scheduled quarantine allowed", false, Quarantine, Delete, {ScheduleScanManage, QuarantineActions}, nullptr},
  };
  // One store serves the whole table, so an accepted case stays in force for the later ones. No
  // case depends on what came before, because the rights are checked even when the actions are
  // unchanged.
  auto s = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    if (c.ap) {
      ApOptions o;
      o.set_primaryaction(c.primary);
      o.set_secondaryaction(c.secondary);
      err = s->SetApOptions(Caller(c.perms), o);
      // Read back at once, since the next accepted case overwrites it.
      if (!err) {
        EXPECT_EQ(s->GetApOptions().primaryaction(), c.primary);
      }
    } else {
      ScheduledScansOptions o;
      o.set_primaryaction(c.primary);
      o.set_secondaryaction(c.secondary);
      err = s->SetScheduledScansOptions(Caller(c.perms), o);
      if (!err) {
        EXPECT_EQ(s->GetScheduledScansOptions().primaryaction(), c.primary);
      }
    }
    if (c.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  // The internal identity passes every check.
  ApOptions o;
  o.set_primaryaction(Quarantine);
  EXPECT_FALSE(s->SetApOptions(AclLocalSecurityContext(), o));
  EXPECT_EQ(s->GetApOptions().primaryaction(), Quarantine);
}

// ---- exclusions ----

TEST_F(SettingsStoreTest, AddingPaths) {
  auto s = Open();
  const std::string d = dir_.path();
  std::filesystem::create_directory(d + "/Work");
  base::testing::WriteFile(d + "/a.txt", "hello");

  // Nothing to add: success for anyone, nothing saved.
  auto r = s->AddExcludedPaths(Nobody(), 9, {});
  // The empty list is handled before the kind and the caller are looked at, so even kind 9 from a
  // caller with no rights succeeds.
  EXPECT_EQ(r.added, 0);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Stored("excluded-path"), "");

  // "" skipped, "*" rejected and logged, the folder added.
  r = s->AddExcludedPaths(Caller({ExclusionActions}), kExclusionTypeLocal, {"", "*", d + "/Work"});
  EXPECT_EQ(r.added, 1);
  EXPECT_FALSE(r.error);
  EXPECT_NE(log_out_->Text().find("\"msg\":\"rejected new path exclusion\""), std::string::npos);
  EXPECT_NE(log_out_->Text().find("\"error\":\"wildcard not allowed\""), std::string::npos);
  EXPECT_NE(log_out_->Text().find("\"path\":\"*\""), std::string::npos);

  r = s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal,
                          {d + "/a.txt", d + "/gone", d + "/g?ne", "/", "/*", "/?*", "/**",
                           std::string(5000, 'x'), "/bad/\xff"});
  // Nine entries go in and three are accepted: the existing file, the missing one and the one with
  // a wildcard inside a name. The root and patterns covering everything under it, the
  // 5000-character text and the path that is not valid UTF-8 are skipped. A path need not exist to
  // be added.
  EXPECT_EQ(r.added, 3);
  // Listed in byte order: "W" comes before lower-case letters, and "g?ne" before "gone" because
  // "?" sorts before "o".
  EXPECT_EQ(s->GetExcludedPaths(Caller({ExclusionActions}), kExclusionTypeLocal),
            (std::vector<std::string>{d + "/Work", d + "/a.txt", d + "/g?ne", d + "/gone"}));
  const std::string stored = Stored("excluded-path");
  // The digest of the five bytes "hello" written to a.txt above, so the file was read when its
  // path was added.
  EXPECT_NE(stored.find("\"Md5\": \"5d41402abc4b2a76b9719d911017c592\""), std::string::npos) << stored;
  EXPECT_EQ(Open()->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal).size(), 4u);

  // A failed save is returned; the list in memory keeps the entry.
  FailSaves(true);
  r = s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal, {"/new"});
  // Count and error are both set: the entry was added in memory, making five, but storage still
  // holds four. This differs from the settings record, where a failed save leaves memory
  // unchanged.
  EXPECT_EQ(r.added, 1);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal).size(), 5u);
  EXPECT_EQ(Stored("excluded-path"), stored);
}

// A relative path could never match a scanned path: the whole call is
// refused, nothing is added and nothing saved.
TEST_F(SettingsStoreTest, RelativePathsAreRefused) {
  auto s = Open();
  // Puts one entry in first, so the final checks can tell "nothing changed" from "the list was
  // emptied".
  ASSERT_FALSE(s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal, {"/keep"}).error);
  const std::string stored = Stored("excluded-path");
  // None of these begins with "/". "~" is not expanded to a home folder, and a leading wildcard
  // does not make a path absolute.
  for (const char* rel : {"docs/report.txt", "Thumbs.db", "./x", "../etc", "*/cache", "~/Library", "?x"}) {
    SCOPED_TRACE(rel);
    for (ExclusionType kind : {kExclusionTypeLocal, kExclusionTypeCloud}) {
      // The valid "/abs" stands first on purpose. If entries were added as they were checked, it
      // would already be in the list when the relative one is found, so the whole call has to be
      // checked before the first add.
      auto r = s->AddExcludedPaths(AclLocalSecurityContext(), kind, {"/abs", rel});
      EXPECT_EQ(r.added, 0);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.Text(), std::string("relative exclusion path not allowed: \"") + rel + "\"");
    }
  }
  EXPECT_EQ(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal), std::vector<std::string>{"/keep"});
  EXPECT_TRUE(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeCloud).empty());
  EXPECT_EQ(Stored("excluded-path"), stored);
}

// A stop while files are read for their digests ends the call: nothing is
// added.
TEST_F(SettingsStoreTest, StopEndsAnAdd) {
  auto s = Open();
  // The file has to exist: its digest is what makes the call read data, and the reading is what
  // watches `stop`.
  base::testing::WriteFile(dir_.path() + "/a.txt", "hello");
  base::Context stop;
  // Cancelled before the call, so the outcome does not depend on timing.
  stop.Cancel();
  auto r = s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal, {dir_.path() + "/a.txt"}, &stop);
  EXPECT_EQ(r.added, 0);
  EXPECT_TRUE(r.error.Is(base::ErrCancelled()));
  EXPECT_TRUE(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal).empty());
}

// For paths the right comes first, then the kind, then the ban on cloud lists for ordinary
// callers. For names the identity comes first, so Everything() gets "insufficient permission" for
// both kinds, while the internal identity is told that local names are not allowed.
TEST_F(SettingsStoreTest, WhoReachesWhichList) {
  auto s = Open();
  struct Case {
    const char* name;
    SecurityContext sc;
    ExclusionType kind;
    bool fnames;
    const char* want;
  } cases[] = {
      {"internal, local paths", AclLocalSecurityContext(), kExclusionTypeLocal, false, nullptr},
      {"internal, cloud paths", AclLocalSecurityContext(), kExclusionTypeCloud, false, nullptr},
      {"internal, kind 9", AclLocalSecurityContext(), 9, false, "unknown exclusion type"},
      {"caller, local paths", Caller({ExclusionActions}), kExclusionTypeLocal, false, nullptr},
      {"caller, cloud paths", Caller({ExclusionActions}), kExclusionTypeCloud, false, "insufficient permission"},
      {"caller, kind 9", Caller({ExclusionActions}), 9, false, "unknown exclusion type"},
      {"caller without the right", Caller({ScanRun}), kExclusionTypeLocal, false, "access denied"},
      {"caller without the right, kind 9", Caller({}), 9, false, "access denied"},
      // A caller naming the internal identity is not internal.
      {"impostor", SecurityContext(AclLocalId(), {}), kExclusionTypeCloud, false, "access denied"},
      {"internal, cloud names", AclLocalSecurityContext(), kExclusionTypeCloud, true, nullptr},
      {"internal, local names", AclLocalSecurityContext(), kExclusionTypeLocal, true,
       "invalid operation, local fname not allowed"},
      {"internal, names of kind 9", AclLocalSecurityContext(), 9, true, "unknown exclusion type"},
      {"caller, names", Everything(), kExclusionTypeCloud, true, "insufficient permission"},
      {"caller, local names", Everything(), kExclusionTypeLocal, true, "insufficient permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the case name, so each case adds something new. The cases share one store, and a
    // repeated entry could no longer show that this case was the one that added it.
    const std::string item = std::string("/x/") + c.name;
    ExclusionAddResult added = c.fnames ? s->AddExcludedFnames(c.sc, c.kind, {item})
                                        : s->AddExcludedPaths(c.sc, c.kind, {item});
    // "nothing" is in none of the lists: removing an absent entry succeeds, so an error here can
    // only come from the access check.
    base::Error removed = c.fnames ? s->RemoveExcludedFnames(c.sc, c.kind, {"nothing"})
                                   : s->RemoveExcludedPaths(c.sc, c.kind, {"nothing"});
    std::vector<std::string> listed = c.fnames ? s->GetExcludedFnames(c.sc, c.kind) : s->GetExcludedPaths(c.sc, c.kind);
    if (c.want) {
      ASSERT_TRUE(added.error);
      EXPECT_EQ(added.error.Text(), c.want);
      EXPECT_EQ(added.added, 0);
      ASSERT_TRUE(removed);
      EXPECT_EQ(removed.Text(), c.want);
      // The getters return no error, so for a refused caller an empty list is all there is to
      // check, even when earlier cases filled that list.
      EXPECT_TRUE(listed.empty());
    } else {
      EXPECT_FALSE(added.error);
      EXPECT_EQ(added.added, 1);
      EXPECT_FALSE(removed);
      EXPECT_NE(std::find(listed.begin(), listed.end(), item), listed.end());
    }
  }
  EXPECT_TRUE(s->AddExcludedPaths(Nobody(), 7, {"/a"}).error.Is(ErrAccessDenied()));
}

TEST_F(SettingsStoreTest, ExclusionFilter) {
  auto s = Open();
  const SecurityContext local = AclLocalSecurityContext();
  ASSERT_FALSE(s->AddExcludedPaths(local, kExclusionTypeLocal, {"/Users/Bob/Work"}).error);
  // The trailing slash is deliberate: "/opt/Tools/" must match the folder "/opt/tools" itself as
  // well as what lies below it.
  ASSERT_FALSE(s->AddExcludedPaths(local, kExclusionTypeCloud, {"/Users/*/Library/Caches", "/opt/Tools/"}).error);
  ASSERT_FALSE(s->AddExcludedFnames(local, kExclusionTypeCloud, {"Thumbs.db", ""}).error);
  EXPECT_NE(log_out_->Text().find("rejected empty fname exclusion"), std::string::npos);
  // Made here and used to the end of the test, so the later checks show which changes reach an
  // existing filter.
  platform::FilterPath filter = s->ExclusionFilter();

  // Removing takes the exact text.
  ASSERT_FALSE(s->RemoveExcludedPaths(local, kExclusionTypeLocal, {"/users/bob/work"}));
  // The filter ignores case but removal does not, so the lower-case text above matched no entry.
  // That removal still counted as a success.
  EXPECT_EQ(s->GetExcludedPaths(local, kExclusionTypeLocal), (std::vector<std::string>{"/Users/Bob/Work"}));

  // Matching ignores case and works on whole path components: "/users/bob/work" covers
  // "work/a.txt" but not "workshop". A "*" stands for one component, so
  // "/users/ann/x/library/caches" does not match. Names and extensions apply to files only, hence
  // false for the folders "THUMBS.DB" and "logs.log". Names must match in full, so "Thumbs.db.bak"
  // is not covered by "Thumbs.db".
  struct Case {
    const char* path;
    bool is_dir;
    bool want;
  } cases[] = {
      {"/users/bob/work/a.txt", false, true},
      {"/USERS/BOB/WORK", true, true},
      {"/users/bob/workshop", false, false},
      {"/users/bob/workshop", true, false},
      {"/users/ann/library/caches/x.db", false, true},
      {"/users/ann/x/library/caches", true, false},
      {"/opt/tools", true, true},
      {"/opt/tools/bin/x", false, true},
      {"/a/b/THUMBS.DB", false, true},
      {"/a/b/THUMBS.DB", true, false},
      {"/a/b/Thumbs.db.bak", false, false},
      {"/a/B.LOG", false, true},
      {"/a/logs.log", true, false},
      {"/a/.DS_Store", false, true},
      {"/a/x.ds_store", false, true},
      {"/a/readme", false, false},
      {"/a/x.exe", false, false},
      {"", false, false},
      {"/", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter(c.path, c.is_dir), c.want) << c.path << " dir=" << c.is_dir;

  // Later path and name changes are seen at once; the extensions of the
  // moment the filter was made are kept.
  ASSERT_FALSE(s->AddExcludedExt("exe"));
  EXPECT_FALSE(filter("/a/x.exe", false));
  EXPECT_TRUE(s->ExclusionFilter()("/a/x.exe", false));
  ASSERT_FALSE(s->AddExcludedPaths(local, kExclusionTypeLocal, {"/srv/data"}).error);
  EXPECT_TRUE(filter("/srv/data/f", false));

  // Unloaded user paths no longer count; the stored list stays.
  const std::string stored = Stored("excluded-path");
  // Unloading empties the list in memory alone. The filter shares that list, so it stops matching
  // at once, and loading brings the entries back from storage.
  ASSERT_FALSE(s->UnloadExcludedPaths(kExclusionTypeLocal));
  EXPECT_FALSE(filter("/users/bob/work/a.txt", false));
  EXPECT_EQ(Stored("excluded-path"), stored);
  ASSERT_FALSE(s->LoadExcludedPaths(kExclusionTypeLocal));
  EXPECT_TRUE(filter("/users/bob/work/a.txt", false));
  // An unknown kind is accepted without an error here, unlike in the calls that add or remove.
  EXPECT_FALSE(s->LoadExcludedPaths(9));
  EXPECT_FALSE(s->UnloadExcludedPaths(9));
  ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, "excluded-path"));
  // Loading replaces the list in memory with what is stored, so with the key gone the result is an
  // empty list and not the old entries.
  ASSERT_FALSE(s->LoadExcludedPaths(kExclusionTypeLocal));
  EXPECT_TRUE(s->GetExcludedPaths(local, kExclusionTypeLocal).empty());
}

TEST_F(SettingsStoreTest, SyncPermissionsDropsTheUsersPathsFromMemory) {
  auto s = Open();
  ASSERT_FALSE(s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal, {"/a"}).error);
  ASSERT_FALSE(s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeCloud, {"/b"}).error);
  // With ExclusionActions the user's paths stay. This call comes first because the next one
  // empties the list, after which keeping could not be told from dropping.
  ASSERT_FALSE(s->SyncPermissions(Caller({ExclusionActions})));
  EXPECT_EQ(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal).size(), 1u);
  ASSERT_FALSE(s->SyncPermissions(Caller({ScanRun})));
  EXPECT_TRUE(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal).empty());
  // The cloud list does not depend on the user's rights, and the stored local list is left as it
  // was, so a later load can restore it.
  EXPECT_EQ(s->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeCloud).size(), 1u);
  EXPECT_NE(Stored("excluded-path"), "");
}

TEST_F(SettingsStoreTest, Extensions) {
  auto s = Open();
  ASSERT_FALSE(s->AddExcludedExt("tmp"));
  ASSERT_FALSE(s->AddExcludedExt(".tmp"));  // already there: not saved again
  ASSERT_FALSE(s->AddExcludedExt(".plist"));
  // 49 defaults and three calls give 50, so just one of the two extensions was new. The golden
  // file below holds the whole list, defaults included, since it replaces them when read back.
  EXPECT_EQ(s->GetExcludedExt().size(), 50u);
  EXPECT_EQ(Stored("excluded-ext"), testing::Golden("excluded-ext.json", Stored("excluded-ext")));
  EXPECT_EQ(Open()->GetExcludedExt(), s->GetExcludedExt());
  FailSaves(true);
  EXPECT_TRUE(s->AddExcludedExt(".bak"));
  // As with the path lists, a failed save returns the error but the entry stays: 50 and one more.
  EXPECT_EQ(s->GetExcludedExt().size(), 51u);  // kept in memory
}

// Adds, removals and filter reads at once on every list: the stored lists
// end equal to memory and hold every add.
TEST_F(SettingsStoreTest, ConcurrentUse) {
  auto s = Open();
  // Made before the writers start, so it reads the shared path and name lists while they change.
  platform::FilterPath filter = s->ExclusionFilter();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      // The readers have no end of their own. They run until `stop` is set, which keeps filter and
      // getter calls going for as long as the writers work.
      while (!stop) {
        (void)filter("/p/1/3/x", false);
        (void)s->GetGeneralOptions();
        (void)s->GetFeatures();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread and step number make each path unique, so four threads with ten steps each give
        // 40 entries, and none can hide as a duplicate of another.
        const std::string p = "/p/" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_FALSE(s->AddExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal, {p}).error);
        EXPECT_FALSE(s->AddExcludedFnames(AclLocalSecurityContext(), kExclusionTypeCloud, {p}).error);
        GeneralOptions g = General();
        // Switches between two values so that successive writes by a thread differ. Nobody() may
        // do this because the icon needs no permission.
        g.set_icon(i % 2 ? GeneralOptions::BW : GeneralOptions::None);
        EXPECT_FALSE(s->SetGeneralOptions(Nobody(), g));
      }
    });
  }
  // Writers are joined before `stop` is set; the other way round, the readers could finish early
  // and part of the writing would run without them.
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  // The path of thread 1, step 3, with a file below it. The filter is older than the entry and
  // still has to see it.
  EXPECT_TRUE(filter("/p/1/3/x", false));
  auto again = Open();
  // Counted in a reopened store, so this is what was saved. Had one thread saved an older copy of
  // the list over another's, fewer than 40 would remain.
  EXPECT_EQ(again->GetExcludedPaths(AclLocalSecurityContext(), kExclusionTypeLocal).size(), 40u);
  EXPECT_EQ(again->GetExcludedFnames(AclLocalSecurityContext(), kExclusionTypeCloud).size(), 40u);
}

}  // namespace
}  // namespace tavro::services
