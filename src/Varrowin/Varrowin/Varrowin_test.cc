/*
 * Checks the provider against a simulated EndpointSecurity platform and fake volumes. The first
 * tests call the mapping functions directly, as pure tables. The rest share a fixture that builds
 * a fresh provider per test, which does nothing until Init runs. Some of these hand a message
 * straight to the exception step and read the verdict left in its record, while others inject it
 * into the simulator, so that it takes the whole path through delivery, worker pool, host
 * callbacks and answer. Injected work finishes on other threads, so those tests wait for an answer
 * or for idleness before they look at caches or tables.
 */
#include "src/Varrowin/Varrowin/Varrowin.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "src/Varrowin/platform/es_simulator.h"
#include "src/Varrowin/testing/fake_volumes.h"

namespace tavro::varrowin {
namespace {

using es::EsSimulator;
using es::FileSpec;
using es::MakeOpen;
using es::Message;
using es::ProcessSpec;
using std::chrono::milliseconds;

// Checks the id mapping in both directions. Row {1, 1, 10} says that id 1 becomes type 1 in its
// permission form and 10 in its notify form, and that both types lead back to id 1. A 100 means
// the form does not exist, so the way back is skipped for it: 100 is a marker, not a type. Ids -1
// and 21 lie outside the table and must give 100 instead of reading past it.
TEST(EventMappingTest, IdsToPlatformTypes) {
  struct Case {
    int32_t id;
    uint32_t auth, notify;
  };
  const Case cases[] = {{0, 44, 13}, {1, 1, 10},   {2, 8, 32},   {3, 42, 19},  {4, 6, 25},    {5, 48, 29},
                        {6, 49, 30}, {7, 80, 14},  {8, 46, 27},  {9, 60, 61},  {10, 100, 33}, {11, 0, 9},
                        {12, 100, 11}, {13, 7, 31}, {14, 87, 16}, {15, 2, 17}, {16, 100, 18}, {17, 100, 100},
                        {18, 100, 12}, {19, 5, 22}, {20, 100, 15}, {21, 100, 100}, {-1, 100, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(EktUmEventToEndpointSecurityEvent(c.id, true), c.auth) << c.id;
    EXPECT_EQ(EktUmEventToEndpointSecurityEvent(c.id, false), c.notify) << c.id;
    if (c.auth != 100) {
      EXPECT_EQ(EndpointSecurityEventToEktUmEvent(c.auth), static_cast<uint32_t>(c.id));
    }
    if (c.notify != 100) {
      EXPECT_EQ(EndpointSecurityEventToEktUmEvent(c.notify), static_cast<uint32_t>(c.id));
    }
  }
  EXPECT_EQ(EndpointSecurityEventToEktUmEvent(3), kNotSupported);  // map requests yield no record
  EXPECT_EQ(EndpointSecurityEventToEktUmEvent(23), kNotSupported);
}

// Runs to 127, beyond the 100 types the provider keeps switches for, so out-of-range types must
// also come back as kNoClient. Having a client is independent of having a record: type 3 belongs
// to the file client although it maps to no event id.
TEST(EventMappingTest, ClientOfEachType) {
  std::set<uint32_t> file = {1, 3, 6, 8, 10, 12, 13, 14, 19, 20, 25, 27, 29, 30, 32, 33, 42, 44, 46, 48, 49, 60, 61, 80};
  std::set<uint32_t> proc = {7, 16, 31, 87};
  std::set<uint32_t> func = {0, 2, 5, 9, 11, 15, 17, 18, 22};
  for (uint32_t t = 0; t < 128; ++t) {
    auto want = file.count(t)   ? EndpointSecurityUm::kFileClient
                : proc.count(t) ? EndpointSecurityUm::kProcClient
                : func.count(t) ? EndpointSecurityUm::kFuncClient
                                : EndpointSecurityUm::kNoClient;
    EXPECT_EQ(EndpointSecurityUm::ClientKindOf(t), want) << t;
  }
}

// A value and mask pair changes just the bits in the mask. Input 9 gives value 0 and mask 0x4,
// which clears bit 0x4; input 10 gives all ones with the same mask, which sets it. A mask of 0
// leaves the flags as they are. Unknown inputs are not neutral: 15 falls back to clearing 0x1 for
// processes, and 9 to clearing 0xF for files.
TEST(EventMappingTest, ExceptionFlagValues) {
  struct Case {
    uint32_t in;
    uint64_t value, mask;
  };
  const Case proc[] = {{1, 0, 0xF}, {2, 0xFFFFFFFF, 0xF}, {3, 0, 0},   {4, 0, 0},     {5, 0, 0x8},
                       {6, 0xFFFFFFFF, 0x8}, {7, 0, 0x1}, {8, 0xFFFFFFFF, 0x1}, {9, 0, 0x4}, {10, 0xFFFFFFFF, 0x4},
                       {11, 0, 0}, {12, 0xFFFFFFFF, 0}, {13, 0, 0}, {14, 0, 0}, {0, 0, 0x1}, {15, 0, 0x1}};
  for (const auto& c : proc) {
    // No row expects a value of 1, so a branch that forgets to write the value is caught.
    uint64_t v = 1, m = 1;
    ProcexceptFlags(c.in, &v, &m);
    EXPECT_EQ(v, c.value) << c.in;
    EXPECT_EQ(m, c.mask) << c.in;
  }
  const Case file[] = {{2, 0xFFFFFFFF, 0x1}, {3, 0xFFFFFFFF, 0x2}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0},
                       {7, 0xFFFFFFFF, 0x4}, {8, 0xFFFFFFFF, 0x8}, {0, 0, 0xF}, {9, 0, 0xF}};
  for (const auto& c : file) {
    uint64_t v = 1, m = 1;
    FileexceptFlags(c.in, &v, &m);
    EXPECT_EQ(v, c.value) << c.in;
    EXPECT_EQ(m, c.mask) << c.in;
  }
}

TEST(EventMappingTest, FileTypes) {
  // Permission bits must not matter: 0100644 and 0120777 are judged by their type bits alone. A
  // mode with no type bits gives 8, whereas type bits that match no known kind, as in 0160000,
  // give 0.
  const std::pair<uint32_t, uint32_t> cases[] = {{0100644, 1}, {040755, 2}, {060000, 3}, {020000, 4},
                                                 {0120777, 5}, {0140000, 6}, {010000, 7}, {0, 8}, {0160000, 0}};
  for (auto [mode, want] : cases) EXPECT_EQ(EktUmFileType(mode), want) << std::oct << mode;
}

// Fixture that gives each test its own volumes, simulator state and provider. Tests call Start, or
// Init themselves, because some need to see Init fail or to choose the mode.
class ProviderTest : public ::testing::Test {
 protected:
  // The volume source and OS release are in place before the provider is constructed, so nothing
  // it reads from them can come from an earlier test.
  void SetUp() override {
    volumes_ = std::make_shared<FakeVolumes>();
    volumes_->Add({5, "/data", FakeVolumes::Uuid(0xA1)});
    volumes_->Add({6, "/net", FakeVolumes::Uuid(0xB2), false});
    es::SetVolumeSource(volumes_);
    es::SetOsRelease(std::string("20.1.0"));
    EsSimulator::Get().Reset();
    um_ = std::make_unique<EndpointSecurityUm>();
  }
  // The provider is destroyed first and the client count read before the simulator is reset, so a
  // client that the destructor failed to delete still shows up. The release and volume source are
  // global and have to be put back for other tests.
  void TearDown() override {
    um_.reset();
    EXPECT_EQ(EsSimulator::Get().ClientCount(), 0u);
    EsSimulator::Get().Reset();
    es::SetVolumeSource(nullptr);
    es::SetOsRelease(std::string("20.6.0"));
  }
  // A failed ASSERT leaves just this helper, not the calling test, which then carries on with an
  // uninitialised provider.
  void Start(int32_t mode = 0, int32_t vkind = 0, int32_t ekind = 1) {
    ASSERT_EQ(um_->Init(2, mode, vkind, ekind), 0);
  }
  // Builds the cache key of a file on device 5, the /data volume. The UUID bytes are read as two
  // little-endian words, so the leading 0xA1 ends up as the lowest byte of uuid_low. A message
  // file matches Key(n) when its inode is n and its device is 5.
  FileUnique Key(uint64_t inode) {
    FileUnique k;
    uint64_t low = 0, high = 0;
    k.inode = inode;
    // The fake volume's UUID: 0xA1 then fifteen 0x11 bytes.
    low = 0x11111111111111A1ull;
    high = 0x1111111111111111ull;
    k.uuid_low = low;
    k.uuid_high = high;
    return k;
  }
  // Runs a message through the decision as the client of its type sees it.
  EsEventEx Decide(Message& m, uint64_t flags, bool* excepted) {
    // Skips delivery, the switches and the pool, and supplies the process flags directly instead
    // of looking them up by pid. The event type must have a client, since kNoClient is past the
    // end of the client array. The record points into m, so once a test replaces m it may read the
    // plain fields but not the message.
    EsEventEx ev;
    ev.message = &m.msg();
    ev.client = um_->Client(EndpointSecurityUm::ClientKindOf(m.msg().event_type));
    ev.md.except_flags = flags;
    *excepted = um_->_event_excepted(ev);
    return ev;
  }
  void AddFileException(const char* path, uint32_t type) { um_->FileexceptUpdate(&path, &type, 1); }

  std::shared_ptr<FakeVolumes> volumes_;
  std::unique_ptr<EndpointSecurityUm> um_;
};

// The major version has to be compared as a number: as text, "6.1.0" would sort after "20" and be
// accepted. A release that cannot be read is let through, and one without a minor part is fine.
// Uninit is also called after a refused Init, so it must cope with a provider that never started.
TEST_F(ProviderTest, ReleaseCheck) {
  struct Case {
    std::optional<std::string> release;
    int32_t want;
  };
  const Case cases[] = {{"19.6.0", -1}, {"20.1.0", 0}, {"21", 0}, {std::nullopt, 0}, {"6.1.0", -1}};
  for (const auto& c : cases) {
    es::SetOsRelease(c.release);
    EndpointSecurityUm um;
    EXPECT_EQ(um.Init(1, 0, 0, 1), c.want) << c.release.value_or("(none)");
    um.Uninit();
    EXPECT_EQ(EsSimulator::Get().ClientCount(), 0u);
  }
}

// The same provider is retried after each failure, so a failed Init must undo whatever it had set
// up. The causes are a bad exception cache kind, a bad verdict cache kind, a refused client and a
// refused subscription; the last one works because write notifications are among the defaults of
// mode 0.
TEST_F(ProviderTest, InitFailuresLeaveNothingBehind) {
  EXPECT_EQ(um_->Init(1, 0, 0, 2), -1);
  EXPECT_EQ(um_->Init(1, 0, 5, 1), -1);
  EsSimulator::Get().FailNewClients(1, ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
  EXPECT_EQ(um_->Init(1, 0, 0, 1), -1);
  EsSimulator::Get().FailSubscribe(ES_EVENT_TYPE_NOTIFY_WRITE, true);
  EXPECT_EQ(um_->Init(1, 0, 0, 1), -1);
  EXPECT_EQ(EsSimulator::Get().ClientCount(), 0u);
  EXPECT_EQ(um_->GetNumRTWorkers(), 0);
}

// Compares the union over all clients, so it does not depend on which client holds a type. Mode 1
// subscribes to three types and mode 0 to those and ten more. Going from one to the other on the
// same object also shows that Uninit allows a new Init.
TEST_F(ProviderTest, DefaultSubscriptionsPerMode) {
  Start(1);
  std::set<uint32_t> all;
  for (auto& s : EsSimulator::Get().Subscriptions()) all.insert(s.begin(), s.end());
  EXPECT_EQ(all, (std::set<uint32_t>{0, 11, 15}));
  um_->Uninit();
  Start(0);
  all.clear();
  for (auto& s : EsSimulator::Get().Subscriptions()) all.insert(s.begin(), s.end());
  EXPECT_EQ(all, (std::set<uint32_t>{0, 11, 15, 44, 1, 42, 8, 6, 60, 12, 33, 14, 3}));
  // A default subscription does not switch an event on. The provider receives these types for its
  // own bookkeeping until the host asks for them through SetEvent.
  for (uint32_t t = 0; t < 100; ++t) EXPECT_FALSE(um_->EventOn(t));
}

TEST_F(ProviderTest, SetEventCases) {
  Start(0);
  auto subscribed = [&](uint32_t type) {
    for (auto& s : EsSimulator::Get().Subscriptions()) {
      if (s.count(type)) return true;
    }
    return false;
  };
  // Id 10 has no permission form and id 17 has neither form, so there is no type to subscribe to
  // and the call fails.
  EXPECT_EQ(um_->SetEvent(10, 1, 1), -1);
  EXPECT_EQ(um_->SetEvent(17, 0, 1), -1);
  EXPECT_EQ(um_->SetEvent(10, 0, 1), 0);
  EXPECT_TRUE(um_->EventOn(33));
  EXPECT_EQ(um_->SetEvent(11, 1, 1), 0);
  EXPECT_EQ(um_->SetEvent(11, 1, 0), 0);
  EXPECT_TRUE(subscribed(0));  // a default stays subscribed
  EXPECT_FALSE(subscribed(7));
  EXPECT_EQ(um_->SetEvent(13, 1, 1), 0);
  EXPECT_TRUE(EsSimulator::Get().Subscriptions()[EndpointSecurityUm::kProcClient].count(7));
  // Enabling twice is accepted but not counted: the single disable that follows is enough to end
  // the subscription.
  EXPECT_EQ(um_->SetEvent(13, 1, 1), 0);
  EXPECT_EQ(um_->SetEvent(13, 1, 0), 0);
  EXPECT_FALSE(subscribed(7));
  EsSimulator::Get().FailSubscribe(ES_EVENT_TYPE_AUTH_MOUNT, true);
  EXPECT_EQ(um_->SetEvent(19, 1, 1), -1);
  EXPECT_TRUE(um_->EventOn(5));  // stays on as asked
}

// One row of the exception table. flags holds the exception bits of the acting process, and first
// and second tell whether the event's first and second path were excepted. In verdict, 0 allows
// without caching, 2 allows and lets the answer be cached, and 3 denies; 0 is also what remains
// when nothing was decided.
struct DecisionCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  std::vector<std::pair<const char*, uint32_t>> file_exceptions;
  uint64_t flags;
  bool excepted;
  uint32_t verdict;
  bool first, second;
};

// The defaults describe an open that no built-in rule settles: a regular file, because directories
// are allowed outright, and a size of 10, because empty files are too. Inode 50 on device 5
// corresponds to Key(50).
std::unique_ptr<Message> Open(const std::string& path, uint16_t mode = 0100644, int64_t size = 10,
                              uint32_t fflag = FREAD, uint64_t inode = 50) {
  return MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{path, mode, inode, 5, size}, fflag);
}

// Renames to a path that does not exist yet, so the destination arrives as a folder and a name.
// The provider has to join them before it can match: "/data" and "n" must be judged as /data/n.
std::unique_ptr<Message> Rename(const std::string& src, const std::string& dir, const std::string& name) {
  auto m = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_RENAME, ES_ACTION_TYPE_AUTH);
  m->msg().event.rename.source = m->File(FileSpec{src, 0100644, 60, 5, 10});
  m->msg().event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
  m->msg().event.rename.destination.new_path.dir = m->File(FileSpec{dir, 040755, 61, 5, 10});
  m->msg().event.rename.destination.new_path.filename = m->Str(name);
  return m;
}

std::unique_ptr<Message> SetXattr(const std::string& path) {
  auto m = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_SETEXTATTR, ES_ACTION_TYPE_AUTH);
  m->msg().event.setextattr.target = m->File(FileSpec{path, 0100644, 62, 5, 10});
  m->msg().event.setextattr.extattr = m->Str("com.example.tag");
  return m;
}

std::unique_ptr<Message> Typed(es_event_type_t t) {
  auto m = std::make_unique<Message>(t, ES_ACTION_TYPE_AUTH);
  m->msg().event.exec.target = m->Process(ProcessSpec{});
  return m;
}

TEST_F(ProviderTest, ExceptionDecisions) {
  // Entry type 2 covers a folder and what lies below it, 3 a single path, and 7 a folder whose
  // answers may be cached where the event permits, which a set-xattr does not. Process bit 0x4
  // excepts file events, 0x8 exec and 0x1 kext loads. Mount stays unexcepted even with 0xD, all
  // the bits but 0x2. A rename needs both ends excepted, otherwise a file could leave or enter an
  // excepted folder unseen.
  const DecisionCase cases[] = {
      {"dyld", [] { return Open("/usr/lib/dyld"); }, {}, 0, true, 0, false, false},
      {"empty file", [] { return Open("/data/empty", 0100644, 0); }, {}, 0, true, 0, false, false},
      {"directory", [] { return Open("/data/dir", 040755); }, {}, 0, true, 2, false, false},
      {"folder covers descendants, any case", [] { return Open("/Data/x/y.txt"); }, {{"/data", 2}}, 0, true, 0, true,
       false},
      {"exact entry does not cover below", [] { return Open("/data/x.txt/z"); }, {{"/data/x.txt", 3}}, 0, false, 0,
       false, false},
      {"allow-cached folder", [] { return Open("/data/f"); }, {{"/data", 7}}, 0, true, 2, false, false},
      {"allow-cached folder, xattr uncached", [] { return SetXattr("/data/f"); }, {{"/data", 7}}, 0, true, 0, false,
       false},
      {"process file bit", [] { return Open("/data/f"); }, {}, 0x4, true, 0, false, false},
      {"exec of excepted process", [] { return Typed(ES_EVENT_TYPE_AUTH_EXEC); }, {}, 0x8, true, 0, false, false},
      {"exec not excepted", [] { return Typed(ES_EVENT_TYPE_AUTH_EXEC); }, {}, 0x4, false, 0, false, false},
      {"kext of excepted process", [] { return Typed(ES_EVENT_TYPE_AUTH_KEXTLOAD); }, {}, 0x1, true, 0, false, false},
      {"mount never", [] { return Typed(ES_EVENT_TYPE_AUTH_MOUNT); }, {}, 0xF & ~0x2ull, false, 0, false, false},
      {"rename excepted source only", [] { return Rename("/data/src", "/out", "n"); }, {{"/data/src", 3}}, 0, false,
       0, true, false},
      {"rename both excepted", [] { return Rename("/data/src", "/data", "n"); }, {{"/data", 2}}, 0, true, 0, true,
       true},
  };
  Start(0);
  for (const auto& c : cases) {
    // Switching off and on drops the entries of the previous case. Without it the /data folder
    // entry would still cover /data/x.txt/z and the exact-entry case would come out excepted.
    um_->FileexceptToggle(false);
    um_->FileexceptToggle(true);
    for (auto [p, t] : c.file_exceptions) AddFileException(p, t);
    auto m = c.make();
    bool excepted = false;
    EsEventEx ev = Decide(*m, c.flags, &excepted);
    EXPECT_EQ(excepted, c.excepted) << c.name;
    EXPECT_EQ(ev.verdict, c.verdict) << c.name;
    EXPECT_EQ(ev.first_excepted, c.first) << c.name;
    EXPECT_EQ(ev.second_excepted, c.second) << c.name;
  }
}

// Seeds the verdict cache by hand and checks what the exception step makes of it. The cases share
// one cache, so they use different inodes to keep an entry of one from settling another.
TEST_F(ProviderTest, CacheDecisions) {
  Start(0);
  VerdictCache* vc = um_->Verdicts();
  bool excepted = false;
  // Read-open of a file cached as allowed: allowed uncached, no callbacks.
  vc->OnUpdate(Key(50), true);
  auto m = Open("/data/f", 0100644, 10, FREAD, 50);
  EsEventEx ev = Decide(*m, 0, &excepted);
  EXPECT_TRUE(excepted);
  EXPECT_EQ(ev.verdict, 0u);
  // A write-open drops the entry and goes on to the callbacks.
  m = Open("/data/f", 0100644, 10, FREAD | FWRITE, 50);
  Decide(*m, 0, &excepted);
  EXPECT_FALSE(excepted);
  uint32_t bits = 0;
  EXPECT_FALSE(vc->Get(Key(50), &bits));
  // A read-open of a file cached as denied is denied.
  vc->OnUpdate(Key(51), false);
  m = Open("/data/g", 0100644, 10, FREAD, 51);
  ev = Decide(*m, 0, &excepted);
  EXPECT_TRUE(excepted);
  EXPECT_EQ(ev.verdict, 3u);
  // An unknown volume never hits the cache.
  m = MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/x/h", 0100644, 51, 99, 10}, FREAD);
  ev = Decide(*m, 0, &excepted);
  EXPECT_FALSE(excepted);
  EXPECT_FALSE(ev.file_known);

  auto unlink = [&](uint64_t inode) {
    auto u = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_UNLINK, ES_ACTION_TYPE_AUTH);
    u->msg().event.unlink.target = u->File(FileSpec{"/data/u", 0100644, inode, 5, 10});
    u->msg().event.unlink.parent_dir = u->File(FileSpec{"/data", 040755, 2, 5, 10});
    return u;
  };
  // A cached verdict settles an unlink too, but an allowed one also drops the entry: the inode
  // number may later be given to a new file, which must not inherit the old verdict.
  vc->OnUpdate(Key(52), true);
  m = unlink(52);
  ev = Decide(*m, 0, &excepted);
  EXPECT_TRUE(excepted);
  EXPECT_EQ(ev.verdict, 0u);
  EXPECT_FALSE(vc->Get(Key(52), &bits));
  vc->OnUpdate(Key(53), false);
  m = unlink(53);
  ev = Decide(*m, 0, &excepted);
  EXPECT_TRUE(excepted);
  EXPECT_EQ(ev.verdict, 3u);

  auto exchange = [&](uint64_t a, uint64_t b) {
    auto x = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_EXCHANGEDATA, ES_ACTION_TYPE_AUTH);
    x->msg().event.exchangedata.file1 = x->File(FileSpec{"/data/a", 0100644, a, 5, 10});
    x->msg().event.exchangedata.file2 = x->File(FileSpec{"/data/b", 0100644, b, 5, 10});
    return x;
  };
  // An exchange is settled from the cache when both files are cached as allowed. With one denied
  // it goes on to the callbacks and both entries are dropped, since the contents are about to swap
  // between the two inodes and neither verdict would fit any more.
  vc->OnUpdate(Key(60), true);
  vc->OnUpdate(Key(61), true);
  m = exchange(60, 61);
  Decide(*m, 0, &excepted);
  EXPECT_TRUE(excepted);
  vc->OnUpdate(Key(62), false);
  m = exchange(60, 62);
  Decide(*m, 0, &excepted);
  EXPECT_FALSE(excepted);
  EXPECT_FALSE(vc->Get(Key(60), &bits));
  EXPECT_FALSE(vc->Get(Key(62), &bits));
}

// The exception step does more than decide here: for a process with bit 0x2 it also mutes the pid
// on the file client, so the platform stops sending that client its events.
TEST_F(ProviderTest, ProcessWithFileBitIsMutedOnTheFileClient) {
  Start(0);
  um_->ProcInfo().SetExceptFlags(4321, 0x2, 0x2);
  um_->Verdicts()->OnUpdate(Key(70), false);
  auto m = MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/f", 0100644, 70, 5, 10}, FREAD, ProcessSpec{.pid = 4321});
  EsEventEx ev;
  ev.message = &m->msg();
  ev.client = um_->Client(EndpointSecurityUm::kFileClient);
  um_->ProcInfo().GetInfo(4321, &ev.md);
  EXPECT_TRUE(um_->_event_excepted(ev));
  EXPECT_EQ(ev.verdict, 0u);  // excepted before the cache says deny
  auto muted = EsSimulator::Get().MutedPids()[EndpointSecurityUm::kFileClient];
  EXPECT_NE(std::find(muted.begin(), muted.end(), 4321), muted.end());
  // Clearing bit 0x4 by pid takes it out of the file client's cache.
  um_->ProcInfo().SetExceptFlags(4321, 0x4, 0x4);
  int32_t pid = 4321;
  // Input 9 translates to value 0 and mask 0x4. It clears the bit set just above and leaves 0x2
  // alone, yet that is enough to unmute the pid.
  uint32_t flags = 9;
  um_->ProcexceptUpdate(&pid, &flags, 1);
  muted = EsSimulator::Get().MutedPids()[EndpointSecurityUm::kFileClient];
  EXPECT_EQ(std::find(muted.begin(), muted.end(), 4321), muted.end());
}

// Verdicts returned by two callbacks, highest wins.
std::atomic<int32_t> g_first{0}, g_second{0};
// The globals are atomic because the callbacks run on pool threads while the test thread sets
// them. The cast lets a case return a number such as -5.
EktUmVerdict First(const EktUmEvent*, void*) { return static_cast<EktUmVerdict>(g_first.load()); }
EktUmVerdict Second(const EktUmEvent*, void*) { return static_cast<EktUmVerdict>(g_second.load()); }

// Takes the highest of the two returned verdicts through the whole pipeline. {1, 2} gives 2:
// allowed and cached with bits 1. {3, 0} gives 3: denied and cached with bits 2. {-5, 0} gives 0:
// allowed but not cached, so a negative return cannot outweigh a valid one. Exec verdicts are
// answered but stay out of this cache.
TEST_F(ProviderTest, VerdictCombination) {
  Start(0);
  ASSERT_EQ(um_->SetEvent(1, 1, 1), 0);
  ASSERT_EQ(um_->SetEvent(11, 1, 1), 0);
  um_->RegisterCallback(&First, nullptr);
  um_->RegisterCallback(&Second, nullptr);
  struct Case {
    int32_t a, b;
    bool exec;
    bool allowed;
    int cached_bits;  // in the custom verdict cache afterwards, 0 none
  };
  const Case cases[] = {{1, 2, false, true, 1}, {3, 0, false, false, 2}, {1, 2, true, true, 0},
                        {3, 0, true, false, 0}, {-5, 0, false, true, 0}, {0, 0, false, true, 0}};
  uint64_t inode = 100;
  for (const auto& c : cases) {
    g_first = c.a;
    g_second = c.b;
    // A fresh inode per case, or the verdict cached by an earlier one would settle the event
    // before the callbacks were asked.
    inode++;
    std::unique_ptr<Message> m;
    if (c.exec) {
      // The program sits on device 5 so that Key(inode) would find it if it were cached. The
      // parent id is not 1, launchd's, so the early allow for system programs it starts does not
      // get in ahead of the callbacks.
      m = es::MakeExec(ES_ACTION_TYPE_AUTH, ProcessSpec{.executable = "/opt/x", .exe_inode = inode, .exe_dev = 5}, {"x"},
                       ProcessSpec{.original_ppid = 7});
    } else {
      m = Open("/data/v" + std::to_string(inode), 0100644, 10, FREAD, inode);
    }
    auto ids = EsSimulator::Get().Inject(std::move(m));
    ASSERT_EQ(ids.size(), 1u);
    auto a = EsSimulator::Get().WaitAnswer(ids[0], milliseconds(5000));
    ASSERT_TRUE(a.has_value());
    if (c.exec) {
      EXPECT_EQ(a->result, c.allowed ? ES_AUTH_RESULT_ALLOW : ES_AUTH_RESULT_DENY) << c.a << "," << c.b;
    } else {
      // Opens are answered with a set of permitted flags instead of allow or deny: 0 refuses the
      // open, and an allowed one gets back the flags it asked for.
      EXPECT_EQ(a->flags != 0, c.allowed) << c.a << "," << c.b;
      if (c.a == -5) {
        EXPECT_EQ(a->flags, FREAD);
      }
    }
    EXPECT_FALSE(a->cache);  // the custom cache keeps verdicts itself
    // The answer can be seen before the worker has finished with the event, so the cache is read
    // once everything is idle.
    ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
    uint32_t bits = 0;
    bool hit = um_->Verdicts()->Get(Key(inode), &bits);
    EXPECT_EQ(hit ? static_cast<int>(bits) : 0, c.cached_bits) << c.a << "," << c.b;
  }
  EXPECT_EQ(um_->UnregisterCallback(&First), 0);
  EXPECT_EQ(um_->UnregisterCallback(&First), -1);
  EXPECT_EQ(um_->UnregisterCallback(&Second), 0);
}

// Write events are never switched on here, but the default subscription still delivers them. The
// provider must note the written file regardless, although the host is not asked or told.
TEST_F(ProviderTest, SwitchedOffWriteStillTracksTheFile) {
  Start(0);
  auto m = std::make_unique<Message>(ES_EVENT_TYPE_NOTIFY_WRITE, ES_ACTION_TYPE_NOTIFY, ProcessSpec{.pid = 600});
  m->msg().event.write.target = m->File(FileSpec{"/data/w", 0100644, 80, 5, 10});
  EsSimulator::Get().Inject(std::move(m));
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  EXPECT_TRUE(um_->FileInfo().IsWriteMapped(Key(80)));
}

TEST_F(ProviderTest, MalformedAndUncopiableMessages) {
  Start(0);
  ASSERT_EQ(um_->SetEvent(2, 1, 1), 0);
  // A truncated parent folder: denied before any exception.
  auto m = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_UNLINK, ES_ACTION_TYPE_AUTH);
  m->msg().event.unlink.target = m->File(FileSpec{"/data/u", 0100644, 3, 5, 10});
  m->msg().event.unlink.parent_dir = m->File(FileSpec{"/da", 040755, 2, 5, 10, true});
  auto ids = EsSimulator::Get().Inject(std::move(m));
  auto a = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->result, ES_AUTH_RESULT_DENY);
  // No acting process at all.
  m = Open("/data/f");
  // Open has not been switched on yet in this test, and the message is still denied, so the sanity
  // check must come before the switch is looked at. Denial of an open shows as flags 0.
  m->DropProcess();
  ids = EsSimulator::Get().Inject(std::move(m));
  a = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->flags, 0u);
  // A message that cannot be copied for the pool is allowed at once.
  ASSERT_EQ(um_->SetEvent(1, 1, 1), 0);
  EsSimulator::Get().SetCopyFails(true);
  ids = EsSimulator::Get().Inject(Open("/data/c", 0100644, 10, FREAD, 90));
  a = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->flags, FREAD);
  EXPECT_FALSE(a->cache);
  // Covers all three messages above: an early answer must keep the later steps from answering
  // again.
  EXPECT_EQ(EsSimulator::Get().Stats().duplicate_answers, 0u);
}

std::mutex g_reports_mu;
std::vector<EktUmMissedCriticalEvt> g_reports;
// Kind 0 marks a missed-events record. The kind has to be checked before the cast, since other
// critical events have a different layout. The record is copied under the lock because the
// callback may run on another thread than the test.
void OnCritical(const EktUmCriticalEvent* e, void*) {
  if (e->kind != 0) return;
  std::lock_guard<std::mutex> l(g_reports_mu);
  g_reports.push_back(*reinterpret_cast<const EktUmMissedCriticalEvt*>(e));
}

// The first sequence number seen, 7, sets the starting point, so 1 to 6 are not reported as lost.
// 8 follows on. After 8 the next expected is 9, so 11 means 9 and 10 were missed: a count of 2 in
// the slot of type 15, the exit notification.
TEST_F(ProviderTest, SequenceGaps) {
  Start(0);
  um_->RegisterCriticalChannelCallback(&OnCritical, nullptr);
  {
    std::lock_guard<std::mutex> l(g_reports_mu);
    // The list is global and outlives the fixture, so reports from earlier tests are removed.
    g_reports.clear();
  }
  auto exit_msg = [](uint64_t seq) {
    auto m = std::make_unique<Message>(ES_EVENT_TYPE_NOTIFY_EXIT, ES_ACTION_TYPE_NOTIFY, ProcessSpec{.pid = 7000});
    m->SetSeq(seq);
    return m;
  };
  for (uint64_t s : {7u, 8u}) EsSimulator::Get().Inject(exit_msg(s));
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  // The absence of a report cannot be waited for, so a wrong one gets a short time to arrive.
  std::this_thread::sleep_for(milliseconds(50));
  {
    std::lock_guard<std::mutex> l(g_reports_mu);
    EXPECT_TRUE(g_reports.empty());
  }
  EsSimulator::Get().Inject(exit_msg(11));
  // Polls for up to 500 times 10 ms, about five seconds. The lock is released before each sleep so
  // that the callback can add its report.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(g_reports_mu);
      if (!g_reports.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::lock_guard<std::mutex> l(g_reports_mu);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].missed[15], 2u);
  um_->UnregisterCriticalChannelCallback(&OnCritical);
}

TEST_F(ProviderTest, OptionsAndRegistry) {
  Start(0);
  um_->Verdicts()->OnUpdate(Key(5), true);
  // Option 10 empties the verdict cache and takes no value, as the lookup of Key(5) below
  // confirms.
  EXPECT_EQ(um_->SetOpt(10, nullptr), 0);
  uint32_t bits = 0;
  EXPECT_FALSE(um_->Verdicts()->Get(Key(5), &bits));
  EXPECT_EQ(um_->SetOpt(5, nullptr), 0);
  // For option 0 the pointer itself carries the pid as an integer and is not an address to read
  // from. The provider's own pid is refused.
  EXPECT_EQ(um_->SetOpt(0, reinterpret_cast<void*>(static_cast<intptr_t>(getpid()))), -1);
  EXPECT_EQ(um_->GetNumRTWorkers(), 2);
}

}  // namespace
}  // namespace tavro::varrowin
