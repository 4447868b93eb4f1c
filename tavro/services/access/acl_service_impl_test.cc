/*
 * Drives the access-control service over a real file store in a temporary folder and watches it
 * from four sides: the security contexts it hands out, its identity map, the record file on disk
 * and the log. A wrapper between service and store counts JSON saves and makes saves fail on
 * request. The fixture sets up the device cipher before it opens a service, since the record is
 * sealed with it. Opening a second service on the same store stands for a restart of the agent.
 * The in-memory fake is held to the same identity rules at the end.
 */
#include "tavro/services/access/acl_service_impl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

// Seeds the device cipher in SetUp. testdata/acs.json is sealed under this value, so changing one
// means regenerating the other.
constexpr std::string_view kUuid = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

// Reads from the source tree, so the build has to define TAVRO_SOURCE_DIR as a string literal.
std::string Golden(const std::string& name) {
  return ReadFile(std::string(TAVRO_SOURCE_DIR) + "/tavro/services/access/testdata/" + name);
}

// A caller known by its certificate's common name.
RequestContext Caller(std::string cn) { return RequestContext(std::move(cn)); }

// The store's behaviour, with saves that fail on demand.
class FlakyStorage : public storage::Storage {
 public:
  // `real` is borrowed and must outlive the wrapper.
  explicit FlakyStorage(storage::Storage* real) : real_(real) {}
  void Close() override { real_->Close(); }
  base::Error Delete(storage::StoreType a, std::string_view k) override { return real_->Delete(a, k); }
  base::Result<bool> GetRaw(storage::StoreType a, std::string_view k, storage::ByteSink s) override {
    return real_->GetRaw(a, k, s);
  }
  base::Result<bool> GetJson(storage::StoreType a, std::string_view k, const storage::JsonDecoder& d) override {
    return real_->GetJson(a, k, d);
  }
  base::Error List(storage::StoreType a, const storage::ListCallback& c) override { return real_->List(a, c); }
  base::Error SaveRaw(storage::StoreType a, std::string_view k, std::string_view b) override {
    // Returns before the real store is reached, so a failed save leaves the file on disk as it
    // was.
    if (fail) return base::Error::New("disk full");
    return real_->SaveRaw(a, k, b);
  }
  base::Error SaveJson(storage::StoreType a, std::string_view k, const storage::JsonEncoder& e) override {
    // Counted before the failure check, so a save that fails is counted too.
    ++saves;
    if (fail) return base::Error::New("disk full");
    return real_->SaveJson(a, k, e);
  }
  // Stays in force until cleared and affects both kinds of save; reads, lists and deletes go on
  // working.
  bool fail = false;
  // Calls of SaveJson only; SaveRaw is not counted.
  int saves = 0;

 private:
  storage::Storage* real_;
};

class AclServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::EnsurePackage());
    // A base::Error converts to true when it holds an error, so ASSERT_FALSE here means success.
    ASSERT_FALSE(InitDeviceCrypt(kUuid));
    auto s = storage::NewFsStorage(tmp_.Path("store"), log::Logger());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    real_ = std::move(s).value();
    store_ = std::make_unique<FlakyStorage>(real_.get());
  }

  std::string RecordPath() const { return tmp_.Path("store/svccfg/acs.json"); }

  // Builds a new service from whatever record the store holds now. A failure is reported without
  // ending the test and gives null, which the caller would then dereference unless it checks.
  std::unique_ptr<AclService> Open() {
    // Log() then shows only what was logged from this opening on.
    log_->Clear();
    auto acl = NewAclService(store_.get(), log::Logger(log_, {}));
    EXPECT_TRUE(acl.ok()) << acl.error().Text();
    return acl.ok() ? std::move(acl).value() : nullptr;
  }
  // Reads the implementation's own map, which the interface does not offer. The cast is unchecked,
  // so pass only services made by NewAclService, not a FakeAclService.
  static AclIdentityMap Identities(const AclService& acl) {
    return static_cast<const AclServiceImpl&>(acl).Identities();
  }
  std::string Log() const { return log_->Text(); }

  // Members are destroyed in reverse order: the wrapper goes before the store it points to, and
  // the folder goes after both.
  TempDir tmp_{"tavro-acl"};
  std::unique_ptr<storage::FsStorage> real_;
  std::unique_ptr<FlakyStorage> store_;
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
};

std::set<Permission> Set(const SecurityContext& sc) { return sc.Permissions(); }

TEST(AclPermissionsTest, AllHoldsEachMemberOnce) {
  ASSERT_TRUE(testing::EnsurePackage());
  const std::vector<Permission>& all = PermissionsAll();
  const std::set<Permission> unique(all.begin(), all.end());
  // A value listed twice would collapse in the set and make the sizes differ.
  EXPECT_EQ(unique.size(), all.size());
  std::set<Permission> want;
  // The numbers 0 to 13 without the gap at 12, thirteen members in all.
  for (int n = 0; n <= 13; ++n) {
    if (n != 12) want.insert(static_cast<Permission>(n));
  }
  EXPECT_EQ(unique, want);
  // The low 32 bits of 1LL << 32 and of its negative are all zero, so narrowing to int before the
  // range check would turn both into 0, which is a member.
  for (int64_t n : {-1LL, 12LL, 14LL, 1LL << 32, -(1LL << 32)}) EXPECT_FALSE(IsPermission(n)) << n;
  for (Permission p : all) EXPECT_TRUE(IsPermission(p)) << p;
}

// Who gets which set: the caller's own entry, else that of "*", else none;
// an own empty entry is final.
TEST_F(AclServiceTest, IdentityAndFallback) {
  auto acl = Open();
  acl->SetPermissions(RequestContext(), {ScanRun, ScanHistoryManage});
  acl->SetPermissions(Caller("ops"), {ExclusionActions, ScheduledScanActions});
  acl->SetPermissions(Caller("console"), {});
  // Makes an entry under the empty string, separate from the one under "*".
  acl->SetPermissions(Caller(""), {AppOpen});

  struct Case {
    const char* what;
    RequestContext ctx;
    std::string id;
    std::set<Permission> want;
  };
  const Case cases[] = {
      {"no certificate", RequestContext(), "*", {ScanRun, ScanHistoryManage}},
      {"own entry", Caller("ops"), "ops", {ExclusionActions, ScheduledScanActions}},
      {"own empty entry does not fall back", Caller("console"), "console", {}},
      {"no entry: the set of *", Caller("stranger"), "stranger", {ScanRun, ScanHistoryManage}},
      {"empty common name is an identity", Caller(""), "", {AppOpen}},
      {"case matters", Caller("OPS"), "OPS", {ScanRun, ScanHistoryManage}},
      // Naming the internal identity in a certificate gives nothing extra.
      {"network caller naming the internal identity", Caller(AclLocalId()), AclLocalId(),
       {ScanRun, ScanHistoryManage}},
  };
  for (const Case& c : cases) {
    const SecurityContext sc = acl->FromContext(c.ctx);
    EXPECT_EQ(sc.Identity(), c.id) << c.what;
    EXPECT_EQ(Set(sc), c.want) << c.what;
    EXPECT_FALSE(sc.Internal()) << c.what;
    // Asks for each permission alone, so that Check is shown to agree with the listed set on what
    // is missing as well as on what is held.
    for (Permission p : PermissionsAll()) {
      EXPECT_EQ(sc.Check({p}), c.want.count(p) == 1) << c.what << " " << p;
    }
  }
}

TEST_F(AclServiceTest, CheckAndAssert) {
  auto acl = Open();
  // Nothing for anyone: "*" has no entry either.
  const SecurityContext none = acl->FromContext(Caller("stranger"));
  EXPECT_TRUE(none.Permissions().empty());
  // An empty list asks for nothing, so even a caller with no permissions meets it.
  EXPECT_TRUE(none.Check({}));
  EXPECT_FALSE(none.Assert({}));
  EXPECT_TRUE(none.Assert({ScanRun}).Is(ErrAccessDenied()));
  EXPECT_EQ(none.Assert({ScanRun}), ErrAccessDenied());  // the one shared value
  EXPECT_EQ(none.Assert({ScanRun}).Text(), "access denied");

  acl->SetPermissions(RequestContext(), {ScanRun, QuarantineActions});
  const SecurityContext some = acl->FromContext(RequestContext());
  EXPECT_FALSE(some.Assert({ScanRun, QuarantineActions}));
  // One missing permission refuses the whole list: ScanRun is held, ApState is not.
  EXPECT_EQ(some.Assert({ScanRun, ApState}), ErrAccessDenied());
  EXPECT_EQ(some.Assert(std::vector<Permission>{ApState}), ErrAccessDenied());

  // The agent's own work passes every check with an empty set.
  const SecurityContext local = acl->FromContext(RequestContext::Local());
  EXPECT_TRUE(local.Internal());
  EXPECT_EQ(local.Identity(), AclLocalId());
  EXPECT_TRUE(local.Permissions().empty());
  EXPECT_TRUE(local.Check(PermissionsAll()));
  EXPECT_FALSE(local.Assert(PermissionsAll()));
}

TEST_F(AclServiceTest, ChangesOfOneIdentity) {
  auto acl = Open();
  // Later counts are compared with this one, so saves made while opening would not matter.
  const int before = store_->saves;
  // Without an own entry, neither revoking nor adding changes or writes
  // anything, and no entry is made.
  acl->Revoke(Caller("ops"), ScanRun);
  acl->AddPermission(Caller("ops"), ScanRun);
  acl->AddPermission(RequestContext(), ScanRun);
  EXPECT_TRUE(Identities(*acl).empty());
  EXPECT_EQ(store_->saves, before);
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));

  // 12 is the gap in the enum and 99 lies beyond it, so both are dropped; the repeated ScanRun
  // collapses. One entry {ScanRun} remains, and the whole call costs one save.
  acl->SetPermissions(Caller("ops"), {ScanRun, static_cast<Permission>(12), static_cast<Permission>(99), ScanRun});
  EXPECT_EQ(Identities(*acl), (AclIdentityMap{{"ops", {ScanRun}}}));
  EXPECT_EQ(store_->saves, before + 1);

  acl->AddPermission(Caller("ops"), ApActions);
  acl->AddPermission(Caller("ops"), ApActions);             // held already: no write
  acl->AddPermission(Caller("ops"), static_cast<Permission>(12));  // no such permission
  acl->Revoke(Caller("ops"), ScanRun);
  acl->Revoke(Caller("ops"), ScanRun);                      // not held: no write
  EXPECT_EQ(Identities(*acl), (AclIdentityMap{{"ops", {ApActions}}}));
  // One save each for SetPermissions, the first AddPermission of ApActions and the first Revoke of
  // ScanRun; the other three calls change nothing and write nothing.
  EXPECT_EQ(store_->saves, before + 3);

  // The last permission revoked leaves an own empty entry, which holds
  // nothing rather than falling back.
  acl->SetPermissions(RequestContext(), PermissionsAll());
  // "*" holds every permission at this point, so a wrong fallback would show as a full set instead
  // of an empty one.
  acl->Revoke(Caller("ops"), ApActions);
  EXPECT_TRUE(acl->FromContext(Caller("ops")).Permissions().empty());

  // The internal identity is never given an entry, nor stored.
  acl->SetPermissions(RequestContext::Local(), {ScanRun});
  EXPECT_EQ(Identities(*acl).count(AclLocalId()), 0u);
}

TEST_F(AclServiceTest, SecurityContextsAreSnapshots) {
  auto acl = Open();
  acl->SetPermissions(RequestContext(), {ScanRun, ApState});
  const SecurityContext star = acl->FromContext(RequestContext());
  const SecurityContext stranger = acl->FromContext(Caller("stranger"));
  acl->SetPermissions(RequestContext(), {});
  // The stranger's context was taken through the fallback to "*"; neither the change of "*" nor
  // this new own entry may reach it.
  acl->SetPermissions(Caller("stranger"), PermissionsAll());
  // The entry of "*" is already empty, so this finds nothing to take.
  acl->Revoke(RequestContext(), ScanRun);
  EXPECT_EQ(Set(star), (std::set<Permission>{ScanRun, ApState}));
  EXPECT_EQ(Set(stranger), (std::set<Permission>{ScanRun, ApState}));
  EXPECT_TRUE(acl->FromContext(RequestContext()).Permissions().empty());
}

// The state's JSON form, and the record the store keeps it in.
TEST_F(AclServiceTest, StoredForm) {
  const AclIdentityMap map = {
      {"*", {ScanRun, ScanHistoryManage, ScanReportActions, QuarantineActions}},
      {"console", {}},
      {"ops.example", {ScheduledScanActions, ExclusionActions}},
  };
  const std::string golden_state = Golden("acs_state.json");
  EXPECT_EQ(EncodeAclState(map), golden_state);

  auto acl = Open();
  for (const auto& [id, perms] : map) {
    // The permissions go in reversed, so the stored text matches the golden state only if its
    // order does not depend on the order in the call.
    acl->SetPermissions(id == "*" ? RequestContext() : Caller(id), std::vector<Permission>(perms.rbegin(), perms.rend()));
  }
  // The record as written: its one member holds lower-case hexadecimal text
  // of the sealed state, laid out as the golden record is.
  const std::string written = ReadFile(RecordPath());
  auto doc = nlohmann::json::parse(written);
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc.size(), 1u);
  const std::string hex = doc["l"].get<std::string>();
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sealing adds 28 bytes, a 12-byte nonce and the 16-byte GCM tag, and each byte takes two
  // digits: a state of 100 bytes would give 256 digits.
  EXPECT_EQ(hex.size(), 2 * (golden_state.size() + 28));
  const std::string golden_record = Golden("acs.json");
  const std::string golden_hex = nlohmann::json::parse(golden_record)["l"].get<std::string>();
  std::string layout = golden_record;
  // The sealed text differs from the golden one, so the new digits are put in its place and the
  // comparison then covers everything around them, spacing included. The golden digits must stand
  // in the file exactly as parsed, or find() gives npos and replace() throws.
  layout.replace(layout.find(golden_hex), golden_hex.size(), hex);
  EXPECT_EQ(written, layout);
  auto plain = DeviceDecrypt(*base::HexDecode(hex));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->value(), golden_state);

  // A new service on the same store reads what the last one saved.
  EXPECT_EQ(Identities(*Open()), map);
  // Open() cleared the log, so this speaks for the reload alone and not for the saves before it.
  EXPECT_EQ(Log(), "");
}

// The golden record was sealed under kUuid by another AES-GCM
// implementation: records of earlier agents on this machine load.
TEST_F(AclServiceTest, ReadsTheGoldenRecord) {
  // Has to be in place before Open(), because the state is read while the service is built.
  WriteFile(RecordPath(), Golden("acs.json"));
  auto acl = Open();
  EXPECT_EQ(Identities(*acl), (AclIdentityMap{
                                  {"*", {ScanRun, ScanHistoryManage, ScanReportActions, QuarantineActions}},
                                  {"console", {}},
                                  {"ops.example", {ExclusionActions, ScheduledScanActions}},
                              }));
  EXPECT_EQ(Log(), "");
}

// Records that cannot be (wholly) decoded: a warning and what could be read.
TEST_F(AclServiceTest, UndecodableRecords) {
  // Seals under the fixture's own device key, so a case built with it gets past decryption and
  // tests the reading of the state itself.
  auto sealed = [](std::string_view state) {
    return base::HexEncode(DeviceEncrypt(state).value());
  };
  // Inserts the text without escaping, so it must hold no quotes or backslashes.
  auto record = [](std::string_view l) { return "{\"l\": \"" + std::string(l) + "\"}"; };
  // Gives a well-formed sealed text that fails only at authentication, because the key differs.
  DeviceCipher other = DeviceCipher::FromSeed("another machine").value();
  struct Case {
    const char* what;
    std::string file;
    // What must be readable in spite of the damage; empty when nothing can be recovered.
    AclIdentityMap want;
    bool warns;
  };
  // In the list of unknown numbers only 0 and 13 are members; 18446744073709551615 is 2^64 - 1,
  // which does not fit a signed 64-bit integer. The runs of 24 and 26 digits decode to 12 and 13
  // bytes, fewer than the 28 that nonce and tag need. With one bad identity, the loss is per
  // identity and not per number: "d" is dropped whole although its 4 is a valid permission, while
  // "a" and "e" around the bad ones survive.
  const Case cases[] = {
      {"empty file", "", {}, false},
      {"empty text", record(""), {}, false},
      {"no member", "{}", {}, false},
      {"null", "null", {}, false},
      {"unknown permission numbers are dropped quietly",
       record(sealed(R"({"Identities": {"*": [0, 12, 99, -1, 18446744073709551615, 13]}})")),
       {{"*", {ScanRun, ScheduledScanActions}}}, false},
      {"null list", record(sealed(R"({"Identities": {"x": null}})")), {{"x", {}}}, false},
      {"no identities", record(sealed(R"({"Other": 1})")), {}, false},
      {"another device key", record(base::HexEncode(other.Encrypt(R"({"Identities": {"*": [0]}})").value())),
       {}, true},
      {"not hexadecimal", record("zz"), {}, true},
      {"odd length", record("abc"), {}, true},
      {"upper-case hexadecimal reads", record(base::AsciiUpper(sealed(R"({"Identities": {"*": [1]}})"))),
       {{"*", {ScanHistoryManage}}}, false},
      {"nonce only", record(std::string(24, 'a')), {}, true},
      {"thirteen bytes", record(std::string(26, 'a')), {}, true},
      {"state not JSON", record(sealed("Identities")), {}, true},
      {"state not an object", record(sealed("[1, 2]")), {}, true},
      {"identities not an object", record(sealed(R"({"Identities": [0]})")), {}, true},
      {"one bad identity, the others kept",
       record(sealed(R"({"Identities": {"a": [0], "b": "all", "c": [1.5], "d": [4, "x"], "e": [5]}})")),
       {{"a", {ScanRun}}, {"e", {ExclusionActions}}}, true},
      {"record not JSON", "{\"l\": ", {}, true},
      {"record not an object", "[\"00\"]", {}, true},
      {"l not text", "{\"l\": 12}", {}, true},
  };
  // Each case overwrites the same record and opens a new service on it.
  for (const Case& c : cases) {
    WriteFile(RecordPath(), c.file);
    auto acl = Open();
    ASSERT_NE(acl, nullptr) << c.what;
    EXPECT_EQ(Identities(*acl), c.want) << c.what;
    const std::string log = Log();
    // Compares both ways, so a quiet case fails if it logs the warning.
    EXPECT_EQ(log.find("failed to read acl state") != std::string::npos, c.warns) << c.what << ": " << log;
    if (c.warns) {
      // The pattern leaves out the closing quote, so it matches a level written "warn" or
      // "warning".
      EXPECT_NE(log.find("\"lvl\":\"warn"), std::string::npos) << log;
    }
  }
}

TEST_F(AclServiceTest, StoreThatCannotBeReadFailsConstruction) {
  // A directory where the record file should be makes reading fail even for root, which permission
  // bits would not. ::mkdir creates no parents, so svccfg must already exist after SetUp.
  ASSERT_EQ(::mkdir(RecordPath().c_str(), 0700), 0);
  auto acl = NewAclService(store_.get(), log::Logger());
  ASSERT_FALSE(acl.ok());
  // The system's error number has to survive up to the caller, not just a message.
  EXPECT_NE(acl.error().Errno(), 0) << acl.error().Text();
}

TEST_F(AclServiceTest, FailedSaveKeepsTheChange) {
  auto acl = Open();
  acl->SetPermissions(RequestContext(), {ScanRun});
  const std::string stored = ReadFile(RecordPath());
  store_->fail = true;
  acl->SetPermissions(RequestContext(), {ApState});
  EXPECT_EQ(Set(acl->FromContext(RequestContext())), (std::set<Permission>{ApState}));
  EXPECT_NE(Log().find("failed to flush permissions"), std::string::npos) << Log();
  EXPECT_NE(Log().find("disk full"), std::string::npos) << Log();
  // Memory now says {ApState} while the file still holds {ScanRun}; they differ until a later save
  // succeeds.
  EXPECT_EQ(ReadFile(RecordPath()), stored);
  // The next save that works writes the whole map.
  store_->fail = false;
  acl->SetPermissions(Caller("ops"), {ScanRun});
  // "*" comes back as {ApState}, the change whose own save failed; it reached the disk with the
  // save made for "ops".
  EXPECT_EQ(Identities(*Open()), (AclIdentityMap{{"*", {ApState}}, {"ops", {ScanRun}}}));
}

// The fake follows the same identity rules as the service.
TEST(FakeAclServiceTest, SameRules) {
  // There is no fixture here, so the test does this part of SetUp itself.
  ASSERT_TRUE(testing::EnsurePackage());
  FakeAclService acl;
  EXPECT_TRUE(acl.FromContext(Caller("x")).Permissions().empty());
  acl.SetPermissions(RequestContext(), {ScanRun});
  acl.SetPermissions(Caller("console"), {});
  EXPECT_EQ(Set(acl.FromContext(Caller("x"))), std::set<Permission>{ScanRun});
  EXPECT_TRUE(acl.FromContext(Caller("console")).Permissions().empty());
  // "x" has no entry and gets none, so it still sees the set of "*", without ApState.
  acl.AddPermission(Caller("x"), ApState);
  EXPECT_EQ(Set(acl.FromContext(Caller("x"))), std::set<Permission>{ScanRun});
  EXPECT_TRUE(acl.FromContext(RequestContext::Local()).Check(PermissionsAll()));
}

}  // namespace
}  // namespace tavro::services
