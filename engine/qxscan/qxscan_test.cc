// Drives the built libqxscan.dylib through its C entry points, as the agent does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/qxscan/test_support.h"

// Handed to posix_spawn so that the child process inherits this process's environment.
extern char** environ;

namespace tavro::qxscan {
namespace {

using qxtest::Collector;
using qxtest::Eicar;
using qxtest::Record;
using qxtest::TempDir;
using qxtest::TestPattern;

// GoogleTest builds a new fixture object for each test, so the library handle and the temporary
// folder are not shared between tests.
class QxScanTest : public ::testing::Test {
 protected:
  // Load() uses fatal assertions, which only return from Load() itself. The wrapper passes such a
  // failure on to SetUp(), and GoogleTest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(lib.Load()); }
  void InitSample() { ASSERT_EQ(lib.Init(qxtest::SampleDefs()), QXSCAN_OK); }

  qxtest::Lib lib;
  TempDir dir;
};

TEST_F(QxScanTest, EntryPointsTheAgentNeverCallsAreNotSupported) {
  InitSample();
  HTHREATSCANNER h = lib.NewInstance(nullptr);
  int32_t st = 0, tt = 0, value = 0;
  uint32_t sigs = 0;
  int64_t when = 0;
  char buf[8] = {};
  // The braced list is evaluated in order, so Uninitialize is called last. Destroying the instance
  // still succeeds afterwards, which shows that the refused call tore nothing down.
  const int32_t codes[] = {
      lib.ScanPath(h, "/tmp", 0),
      lib.ScanMemoryEx(h, buf, sizeof buf, "x", 0, &st, &tt),
      lib.InitializeMemoryScan(h),
      lib.UninitializeMemoryScan(h),
      lib.SetPasswordCallback(h, nullptr, nullptr),
      lib.SetExtCallback(h, nullptr, nullptr),
      lib.GetOption(h, 56, &value),
      lib.GetScanStatistics(h, buf, sizeof buf),
      lib.GetDatabaseInformation(h, &sigs, &when),
      lib.SetStringOption(h, QXSCAN_OPT_STR_EXTENSIONS, "exe"),
      lib.Uninitialize(),
  };
  for (int32_t c : codes) EXPECT_EQ(c, QXSCAN_E_NOT_SUPPORTED);
  EXPECT_EQ(lib.DestroyInstance(h), QXSCAN_OK);
}

// Lib::Load() would stop at this variant, since it insists on every symbol. The test therefore
// opens it directly and looks up single names, where an absent symbol comes back as null.
TEST(QxScanIncomplete, TestVariantLacksOnlyItsLastEntryPoint) {
  auto r = base::DynamicLibrary::Open(std::string(TAVRO_LIB_DIR) + "/libqxscan_incomplete.dylib");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE((*r)->Symbol("ThreatScanner_InitializeEx"), nullptr);
  EXPECT_NE((*r)->Symbol("ThreatScanner_Uninitialize"), nullptr);
  EXPECT_EQ((*r)->Symbol("ThreatScanner_GetDatabaseInformation"), nullptr);
}

TEST_F(QxScanTest, InstancesNeedDefinitions) {
  // Each test loads the library afresh, so nothing is initialised yet.
  HTHREATSCANNER h = nullptr;
  // The output handle must stay null on failure, so a caller can't mistake it for a live instance.
  EXPECT_EQ(lib.CreateInstance(&h), QXSCAN_E_INIT_REQUIRED);
  EXPECT_EQ(h, nullptr);
}

TEST_F(QxScanTest, InitializeRejectsBadArguments) {
  // Starts from one valid parameter block and spoils a single thing in each copy, so every error
  // code can be traced to one cause. The last call passes the unspoiled block and must succeed.
  InitializeParams p{};
  p.nStructSize = 128;
  p.szQxncClientId = qxtest::kClientId;
  const std::string defs = qxtest::SampleDefs();
  EXPECT_EQ(lib.InitializeEx(nullptr, nullptr, nullptr, &p), QXSCAN_E_PATH);
  EXPECT_EQ(lib.InitializeEx("", nullptr, nullptr, &p), QXSCAN_E_PATH);
  EXPECT_EQ(lib.InitializeEx(defs.c_str(), nullptr, nullptr, nullptr), QXSCAN_E_PARAM_4);
  // The size field tells the library how large the caller's structure is: 128 is accepted at the
  // end of this test, 64 is refused as a bad fourth argument.
  InitializeParams small = p;
  small.nStructSize = 64;
  EXPECT_EQ(lib.InitializeEx(defs.c_str(), nullptr, nullptr, &small), QXSCAN_E_PARAM_4);
  InitializeParams noid = p;
  noid.szQxncClientId = "";
  EXPECT_EQ(lib.InitializeEx(defs.c_str(), nullptr, nullptr, &noid), QXSCAN_E_INVALID_ARGUMENT);
  // A folder that doesn't exist is a path error, while one that exists without definitions in it
  // is a plugin error.
  EXPECT_EQ(lib.Init(dir.path() + "/missing"), QXSCAN_E_PATH);
  EXPECT_EQ(lib.Init(dir.path()), QXSCAN_E_PLUGIN);
  EXPECT_EQ(lib.InitializeEx(defs.c_str(), nullptr, nullptr, &p), QXSCAN_OK);
}

TEST_F(QxScanTest, InitCallbackHearsTheSignatureCount) {
  struct Seen {
    void* ctx = nullptr;
    uint32_t code = 0, param = 0;
    int calls = 0;
  } seen;
  // The callback has to be a plain function pointer, so the lambda can't capture. The static
  // pointer gives it access to the local record, because the context argument is under test itself
  // and is passed as null.
  static Seen* target;
  target = &seen;
  auto cb = [](void* ctx, uint32_t code, uint32_t param, void* data) -> uint32_t {
    target->ctx = ctx;
    target->code = code;
    target->param = param;
    target->calls++;
    EXPECT_EQ(data, nullptr);
    return 1;
  };
  ASSERT_EQ(lib.Init(qxtest::SampleDefs(), cb, nullptr), QXSCAN_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.ctx, nullptr);
  EXPECT_EQ(seen.code, QXSCAN_INITCB_DEFS_LOADED);
  // Equals the number of signatures in the sample folder, so adding or removing one there means
  // changing this number too.
  EXPECT_EQ(seen.param, 8u);
}

TEST_F(QxScanTest, ReportsEachSampleSignatureWithNameAndType) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  // The type column is 0 for clean content as well as for type 0 threats, so only the status tells
  // them apart. The last row drops the final byte of the 68-byte test file, and 67 matching bytes
  // must not count as a hit.
  struct Case {
    std::string content;
    int32_t status;
    std::string threat;
    int32_t type;
  } cases[] = {
      {Eicar(), QXSCAN_STATUS_INFECTED, "EICAR-Test-File", 0},
      {Eicar() + "\r\n", QXSCAN_STATUS_INFECTED, "EICAR-Test-File", 0},
      {"prefix " + TestPattern("VIRUS") + " suffix", QXSCAN_STATUS_INFECTED, "Test.Tavro.Virus", 0},
      {TestPattern("SPYWARE"), QXSCAN_STATUS_INFECTED, "Test.Tavro.Spyware", 1},
      {TestPattern("PUP"), QXSCAN_STATUS_INFECTED, "Test.Tavro.PUP", 6},
      {TestPattern("ARCHBOMB"), QXSCAN_STATUS_INFECTED, "Test.Tavro.Archbomb", 7},
      {"hello, world\n", QXSCAN_STATUS_CLEAN, "", 0},
      {"", QXSCAN_STATUS_CLEAN, "", 0},
      {Eicar().substr(0, 67), QXSCAN_STATUS_CLEAN, "", 0},
  };
  int i = 0;
  for (const auto& cs : cases) {
    const std::string path = dir.File("f" + std::to_string(i++), cs.content);
    // The outputs start at -1, a value no row expects, so a result the library failed to write
    // shows up as a mismatch.
    int32_t st = -1, tt = -1;
    int64_t bytes = -1;
    ASSERT_EQ(lib.ScanObject(h, QXSCAN_OBJECT_FILE, path.c_str(), 1, &st, &tt, &bytes, 0,
                             path.c_str()),
              QXSCAN_OK);
    EXPECT_EQ(st, cs.status);
    EXPECT_EQ(tt, cs.type);
    // The count covers the whole file even when the match comes early: for the test file followed
    // by CR LF it is 70, not 68.
    EXPECT_EQ(bytes, static_cast<int64_t>(cs.content.size()));
    auto recs = c.Take();
    // The clean flag is 1 in this call, so clean rows produce one record just like infected ones.
    ASSERT_EQ(recs.size(), 1u) << path;
    EXPECT_EQ(recs[0].type, QXSCAN_OBJECT_FILE);
    EXPECT_EQ(recs[0].path, path);
    EXPECT_EQ(recs[0].status, cs.status);
    EXPECT_EQ(recs[0].threat, cs.threat);
    EXPECT_EQ(recs[0].threat_type, cs.type);
    EXPECT_EQ(recs[0].parent, "");
    EXPECT_EQ(recs[0].pid, 0u);
  }
  EXPECT_EQ(lib.DestroyInstance(h), QXSCAN_OK);
}

TEST_F(QxScanTest, CleanObjectsAreReportedOnlyWithTheCleanFlag) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string clean = dir.File("clean", "nothing to see");
  const std::string bad = dir.File("bad", Eicar());
  int32_t st = -1;
  EXPECT_EQ(lib.Scan(h, clean, 0, QXSCAN_OBJECT_FILE, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_CLEAN);
  // With the flag at 0 the verdict still arrives through the status output; only the callback is
  // left out.
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(lib.Scan(h, bad, 0), QXSCAN_OK);
  auto recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, QXSCAN_STATUS_INFECTED);
  lib.DestroyInstance(h);
}

TEST_F(QxScanTest, UnscannableObjectsAreReportedFailed) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  // Holds infected content so that a user who can read it despite the mode gets a definite
  // verdict.
  const std::string unreadable = dir.File("secret", Eicar());
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  // Root bypasses file permission checks, so for root the third case turns from an access error
  // into an ordinary infected scan.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string path;
    int32_t code;
  } cases[] = {
      {dir.path() + "/missing", QXSCAN_E_FILE_OPEN},
      {dir.path(), QXSCAN_E_FILE_INFORMATION},
      {unreadable, root ? QXSCAN_OK : QXSCAN_E_PATH_ACCESS},
  };
  for (const auto& cs : cases) {
    // The clean flag is 0 here, yet each failure is still reported: the flag suppresses clean
    // results, not failed ones.
    EXPECT_EQ(lib.Scan(h, cs.path, 0), cs.code) << cs.path;
    auto recs = c.Take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].path, cs.path);
    EXPECT_EQ(recs[0].status, root && cs.code == QXSCAN_OK ? QXSCAN_STATUS_INFECTED
                                                           : QXSCAN_STATUS_FAILED);
  }
  // Calls refused before any scan report nothing.
  int32_t st = 0, tt = 0;
  int64_t bytes = 0;
  // The error names the position of the bad argument, counting the handle as the first: object
  // type is 2, object path is 3.
  EXPECT_EQ(lib.ScanObject(h, 1, "/x", 1, &st, &tt, &bytes, 0, "/x"), QXSCAN_E_PARAM_2);
  EXPECT_EQ(lib.ScanObject(h, 0, nullptr, 1, &st, &tt, &bytes, 0, nullptr), QXSCAN_E_PARAM_3);
  EXPECT_EQ(lib.ScanObject(h, 0, "", 1, nullptr, nullptr, nullptr, 0, ""), QXSCAN_E_PARAM_3);
  // Points at no instance, so a call that dereferenced the handle before checking it would most
  // likely crash here.
  auto bogus = reinterpret_cast<HTHREATSCANNER>(uintptr_t{0xdead});
  EXPECT_EQ(lib.ScanObject(bogus, 0, "/x", 1, &st, &tt, &bytes, 0, "/x"),
            QXSCAN_E_INVALID_HANDLE);
  EXPECT_EQ(lib.SetIntOption(bogus, 56, 1), QXSCAN_E_INVALID_HANDLE);
  EXPECT_EQ(lib.SetScanCallback2(bogus, nullptr, nullptr), QXSCAN_E_INVALID_HANDLE);
  EXPECT_EQ(lib.DestroyInstance(bogus), QXSCAN_E_INVALID_HANDLE);
  EXPECT_EQ(lib.SetIntOption(h, -1, 0), QXSCAN_E_INVALID_ARGUMENT);
  // One below the smallest chunk size these tests use successfully, which is 16.
  EXPECT_EQ(lib.SetIntOption(h, QXSCAN_OPT_READ_CHUNK, 15), QXSCAN_E_INVALID_ARGUMENT);
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(lib.DestroyInstance(h), QXSCAN_OK);
  // Destroying twice is an error code rather than a double free, because the first call
  // invalidated the handle.
  EXPECT_EQ(lib.DestroyInstance(h), QXSCAN_E_INVALID_HANDLE);
}

// The pattern is 26 bytes long, so chunks of 16, 17 and 25 can never hold it whole and every match
// there crosses a boundary. With 64-byte chunks it crosses only at offsets 39 to 63, and other
// offsets cover a match inside one chunk.
TEST_F(QxScanTest, MatchesSpanningReadChunksAreFound) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string pat = TestPattern("VIRUS");
  for (int32_t chunk : {16, 17, 25, 64}) {
    ASSERT_EQ(lib.SetIntOption(h, QXSCAN_OPT_READ_CHUNK, chunk), QXSCAN_OK);
    // Seventy offsets exceed the largest chunk, so the pattern starts at every position relative
    // to a chunk boundary at least once for each size.
    for (size_t at = 0; at < 70; ++at) {
      const std::string path = dir.File("chunk", std::string(at, '.') + pat + "....");
      int32_t st = -1;
      ASSERT_EQ(lib.Scan(h, path, 0, QXSCAN_OBJECT_FILE, &st), QXSCAN_OK);
      // The chunk and offset in the message identify the failing alignment, since the same file
      // name is rewritten on every round.
      EXPECT_EQ(st, QXSCAN_STATUS_INFECTED) << "chunk " << chunk << " at " << at;
      c.Take();
    }
  }
  // The default buffer: the test file straddling the first 64 KiB boundary.
  HTHREATSCANNER d = lib.NewInstance(&c);
  // The test file starts at offset 65506, so 30 of its 68 bytes lie before the boundary and 38
  // after it. The long tail keeps the match away from the end of the file.
  const std::string path =
      dir.File("straddle", std::string(65536 - 30, 'x') + Eicar() + std::string(70000, 'y'));
  int32_t st = -1;
  ASSERT_EQ(lib.Scan(d, path, 0, QXSCAN_OBJECT_FILE, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  lib.DestroyInstance(h);
  lib.DestroyInstance(d);
}

TEST_F(QxScanTest, BigFilesAreReadToTheEnd) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  // 96 MiB, or 100663296 bytes, many times the 64 KiB default buffer.
  constexpr off_t kSize = 96 << 20;
  // The clean round proves through the byte count that reading went on to the end; the infected
  // round proves that the last bytes are also matched.
  for (bool infected : {false, true}) {
    const std::string path = dir.path() + "/big";
    {
      // The second round reuses the name, and O_TRUNC drops the first round's content before the
      // new tail is written.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      const std::string tail = infected ? Eicar() : std::string("plain tail");
      // Extending an empty file with ftruncate makes it read as zeros up to the tail without
      // writing them, so the test needn't write 96 MiB itself.
      ASSERT_EQ(::ftruncate(fd, kSize - static_cast<off_t>(tail.size())), 0);
      // Written at the exact end: the 68-byte test file goes to offset 100663228, which brings the
      // total to kSize.
      ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kSize - static_cast<off_t>(tail.size())),
                static_cast<ssize_t>(tail.size()));
      ::close(fd);
    }
    int32_t st = -1, tt = -1;
    int64_t bytes = 0;
    ASSERT_EQ(lib.ScanObject(h, 0, path.c_str(), 1, &st, &tt, &bytes, 0, path.c_str()),
              QXSCAN_OK);
    EXPECT_EQ(bytes, kSize);
    EXPECT_EQ(st, infected ? QXSCAN_STATUS_INFECTED : QXSCAN_STATUS_CLEAN);
    EXPECT_EQ(c.Take().size(), 1u);
  }
  lib.DestroyInstance(h);
}

TEST_F(QxScanTest, RejectedFolderKeepsTheDefinitionsInForce) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string eicar = dir.File("eicar", Eicar());
  const std::string other = dir.File("other", "OTHER-THREAT-BYTES");
  const std::string bad = qxtest::MakeDefs(dir, "bad", "sig Broken 0 hex:zz\n");
  // This folder has no EICAR signature, so the later scans can tell replacing the definitions from
  // merging them.
  const std::string next = qxtest::MakeDefs(
      dir, "next", "sig Other.Threat 2 hex:" + qxtest::Hex("OTHER-THREAT-BYTES") + "\n");
  int32_t st = -1;
  // Two kinds of rejection, unparsable content and a missing folder, must both leave the sample
  // set active.
  EXPECT_EQ(lib.Init(bad), QXSCAN_E_PLUGIN);
  EXPECT_EQ(lib.Init(dir.path() + "/nowhere"), QXSCAN_E_PATH);
  EXPECT_EQ(lib.Scan(h, eicar, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  // Clean for now, which shows that the infected result for the same file further down comes from
  // the new folder.
  EXPECT_EQ(lib.Scan(h, other, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_CLEAN);

  // A good folder replaces the definitions for the instances that exist.
  ASSERT_EQ(lib.Init(next), QXSCAN_OK);
  EXPECT_EQ(lib.Scan(h, eicar, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_CLEAN);
  EXPECT_EQ(lib.Scan(h, other, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  auto recs = c.Take();
  ASSERT_FALSE(recs.empty());
  // The clean flag is 0 throughout, so only the two infected scans left records, and the last one
  // belongs to the new definitions.
  EXPECT_EQ(recs.back().threat, "Other.Threat");
  EXPECT_EQ(recs.back().threat_type, 2);
  lib.DestroyInstance(h);
}

TEST_F(QxScanTest, ActionsDeleteAndDisinfect) {
  InitSample();
  const std::string prefix = "harmless start\n";
  // Two signatures in one file: the virus pattern starts at offset 15, right after the prefix, and
  // the EICAR string follows later. Both must be gone after disinfection.
  const std::string infected = prefix + TestPattern("VIRUS") + " rest " + Eicar() + " end";
  // Disinfecting cuts the file at the first match, so the 15-byte prefix is all that remains and
  // the harmless text after the match is lost too. The unknown action 77 behaves like no action.
  struct Case {
    int32_t action;
    int32_t final_status;
    bool exists;
    std::string left;
  } cases[] = {
      {QXSCAN_ACTION_NONE, QXSCAN_STATUS_INFECTED, true, infected},
      {QXSCAN_ACTION_SKIP, QXSCAN_STATUS_INFECTED, true, infected},
      {QXSCAN_ACTION_REPORT, QXSCAN_STATUS_INFECTED, true, infected},
      {77, QXSCAN_STATUS_INFECTED, true, infected},
      {QXSCAN_ACTION_DELETE, QXSCAN_STATUS_DELETED, false, ""},
      {QXSCAN_ACTION_DISINFECT, QXSCAN_STATUS_DISINFECTED, true, prefix},
  };
  for (const auto& cs : cases) {
    // The collector answers this action for infected reports. It is declared before the instance
    // and outlives it within each round.
    Collector c(cs.action);
    HTHREATSCANNER h = lib.NewInstance(&c);
    const std::string path = dir.File("victim", infected);
    int32_t st = -1;
    EXPECT_EQ(lib.Scan(h, path, 0, 0, &st), QXSCAN_OK);
    EXPECT_EQ(st, cs.final_status);
    auto recs = c.Take();
    // An action that was carried out adds a second record with its outcome, so deletion and
    // disinfection give two records while the other rows give one.
    ASSERT_EQ(recs.size(), cs.final_status == QXSCAN_STATUS_INFECTED ? 1u : 2u) << cs.action;
    EXPECT_EQ(recs[0].status, QXSCAN_STATUS_INFECTED);
    EXPECT_EQ(recs[0].threat, "Test.Tavro.Virus");
    if (recs.size() == 2) {
      EXPECT_EQ(recs[1].status, cs.final_status);
      // The outcome record repeats the threat name, so it can be understood without the first one.
      EXPECT_EQ(recs[1].threat, "Test.Tavro.Virus");
      EXPECT_EQ(recs[1].path, path);
    }
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, cs.exists);
    if (cs.exists) {
      EXPECT_EQ(qxtest::ReadFile(path), cs.left);
    }
    if (cs.exists) {
      // What is left scans clean.
      EXPECT_EQ(lib.Scan(h, path, 0, 0, &st), QXSCAN_OK);
      // Only the disinfected file changes its verdict; files that were left alone are found
      // infected again.
      EXPECT_EQ(st, cs.action == QXSCAN_ACTION_DISINFECT ? QXSCAN_STATUS_CLEAN
                                                         : QXSCAN_STATUS_INFECTED);
    }
    ::unlink(path.c_str());
    lib.DestroyInstance(h);
  }
}

// By handle the descriptor is what is read, whatever the name holds now; an
// action goes through the name only while it still refers to that file.
TEST_F(QxScanTest, ScanByHandleReadsTheDescriptor) {
  InitSample();
  const std::string path = dir.File("held", Eicar());
  // The descriptor stays bound to the infected file through the rename below, while the path soon
  // names a different one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Another file put at the name after the open.
  ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
  dir.File("held", "innocent");
  for (int32_t action : {QXSCAN_ACTION_NONE, QXSCAN_ACTION_DELETE, QXSCAN_ACTION_DISINFECT}) {
    Collector c(action);
    HTHREATSCANNER h = lib.NewInstance(&c);
    // All rounds share one descriptor, and rewinding it keeps a round from depending on where the
    // previous scan left the offset.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    int32_t st = -1, tt = -1;
    const int32_t code = lib.ScanObjectByHandle(h, QXSCAN_OBJECT_FILE, fd, path.c_str(), 1, &st, &tt);
    const auto recs = c.Take();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].status, QXSCAN_STATUS_INFECTED) << action;
    EXPECT_EQ(recs[0].path, path);
    // Without an action the mismatch between name and descriptor doesn't matter. With delete or
    // disinfect the threat is still reported first, but the call then fails, since the name no
    // longer refers to the scanned file.
    if (action == QXSCAN_ACTION_NONE) {
      EXPECT_EQ(code, QXSCAN_OK);
      EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
    } else {
      EXPECT_NE(code, QXSCAN_OK) << action;
      EXPECT_EQ(st, QXSCAN_STATUS_FAILED) << action;
    }
    // Checked on every round: the innocent file at the path must be neither deleted nor cut.
    EXPECT_EQ(qxtest::ReadFile(path), "innocent");
    lib.DestroyInstance(h);
  }
  HTHREATSCANNER h = lib.NewInstance(nullptr);
  int32_t st = 0, tt = 0;
  // Each call spoils one argument: an object type other than file, a negative descriptor, and an
  // empty name.
  EXPECT_EQ(lib.ScanObjectByHandle(h, QXSCAN_OBJECT_PROCESS, fd, path.c_str(), 1, &st, &tt), QXSCAN_E_PARAM_2);
  EXPECT_EQ(lib.ScanObjectByHandle(h, QXSCAN_OBJECT_FILE, -1, path.c_str(), 1, &st, &tt), QXSCAN_E_PARAM_3);
  EXPECT_EQ(lib.ScanObjectByHandle(h, QXSCAN_OBJECT_FILE, fd, "", 1, &st, &tt), QXSCAN_E_PARAM_4);
  lib.DestroyInstance(h);
  ::close(fd);
}

// The scan itself reads through the link and finds the threat. Only the action is refused, so
// there are two records, infected and then failed, and the file behind the link stays whole.
TEST_F(QxScanTest, ActionsNeverFollowALinkAwayFromTheScannedFile) {
  InitSample();
  const std::string target = dir.File("target", Eicar());
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (int32_t action : {QXSCAN_ACTION_DELETE, QXSCAN_ACTION_DISINFECT}) {
    Collector c(action);
    HTHREATSCANNER h = lib.NewInstance(&c);
    int32_t st = -1;
    // The return code tells which action failed, although the status is the same for both.
    EXPECT_EQ(lib.Scan(h, link, 0, 0, &st),
              action == QXSCAN_ACTION_DELETE ? QXSCAN_E_FILE_REMOVE : QXSCAN_E_DISINFECT);
    EXPECT_EQ(st, QXSCAN_STATUS_FAILED);
    auto recs = c.Take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].status, QXSCAN_STATUS_FAILED);
    EXPECT_EQ(recs[1].threat, "EICAR-Test-File");
    EXPECT_EQ(qxtest::ReadFile(target), Eicar());
    lib.DestroyInstance(h);
  }
}

// A child whose executable carries a test signature: a copy of sleep(1) with
// the pattern appended, which the loader ignores.
class Child {
 public:
  Child(const std::string& exe, const std::string& payload) {
    std::string image = qxtest::ReadFile("/bin/sleep");
    EXPECT_FALSE(image.empty());
    {
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file. Running a program that is still open for writing can be refused.
      std::ofstream(exe, std::ios::binary) << image << payload;
    }
    EXPECT_EQ(::chmod(exe.c_str(), 0755), 0);
    // Sleeps for 300 seconds, long enough to outlast the test; the destructor ends it early.
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("300"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Child() {
    // The check matters because kill() with -1 signals every process the caller may signal. After
    // the kill, waitpid() reaps the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(QxScanTest, ProcessesAreScannedThroughTheirExecutable) {
  InitSample();
  const std::string exe = dir.path() + "/sleeper";
  Child child(exe, TestPattern("SPYWARE"));
  ASSERT_GT(child.pid(), 0);
  // Wait until the child runs its own image rather than ours.
  const std::string link = "/proc/" + std::to_string(child.pid()) + "/exe";
  // Polls for at most 500 times 10 ms, about five seconds. The error_code overload keeps a link
  // that can't be read yet from throwing.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(link, ec) == exe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks for deletion on purpose: the single record and the surviving executable below show that
  // the answer is ignored for processes.
  Collector c(QXSCAN_ACTION_DELETE);
  HTHREATSCANNER h = lib.NewInstance(&c);
  int32_t st = -1;
  // For this object type the object is named by the process id in decimal text.
  EXPECT_EQ(lib.Scan(h, std::to_string(child.pid()), 1, QXSCAN_OBJECT_PROCESS, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  auto recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);  // no action on a process image
  EXPECT_EQ(recs[0].type, QXSCAN_OBJECT_PROCESS);
  EXPECT_EQ(recs[0].pid, static_cast<uint32_t>(child.pid()));
  // The record carries the path of the executable, not the id text that was passed in; the id
  // travels in its own field.
  EXPECT_EQ(recs[0].path, exe);
  EXPECT_EQ(recs[0].threat, "Test.Tavro.Spyware");
  EXPECT_EQ(recs[0].threat_type, 1);
  EXPECT_EQ(::access(exe.c_str(), F_OK), 0);

  // Our own process is clean.
  EXPECT_EQ(lib.Scan(h, std::to_string(::getpid()), 1, QXSCAN_OBJECT_PROCESS, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_CLEAN);
  recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, QXSCAN_STATUS_CLEAN);
  // The clean flag was 1 in this call, which is why a clean process leaves a record to check.
  EXPECT_EQ(recs[0].pid, static_cast<uint32_t>(::getpid()));

  // A process that does not exist fails; a malformed id is refused.
  EXPECT_EQ(lib.Scan(h, "2147483647", 1, QXSCAN_OBJECT_PROCESS, &st), QXSCAN_E_FILE_OPEN);
  recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, QXSCAN_STATUS_FAILED);
  // No executable could be found for this id, so the record falls back to the text passed in.
  EXPECT_EQ(recs[0].path, "2147483647");
  for (const char* bad : {"abc", "-1", "0", "12x", "2147483648", "99999999999"})
    EXPECT_EQ(lib.Scan(h, bad, 1, QXSCAN_OBJECT_PROCESS), QXSCAN_E_PARAM_3) << bad;
  EXPECT_TRUE(c.Take().empty());
  lib.DestroyInstance(h);
}

TEST_F(QxScanTest, SlowSignatureKeepsReportingUntilTheVerdict) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string path = dir.File("slow", "x" + TestPattern("SLOW") + "y");
  int32_t st = -1;
  ASSERT_EQ(lib.Scan(h, path, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  auto recs = c.Take();
  // Twenty progress records and then the verdict. They arrive although the clean flag is 0, so
  // that flag doesn't hold back progress.
  ASSERT_EQ(recs.size(), 21u);
  for (size_t i = 0; i < 20; ++i) {
    // A clean status on a progress record isn't a verdict on the file, which turns out infected in
    // the end.
    EXPECT_EQ(recs[i].status, QXSCAN_STATUS_CLEAN);
    EXPECT_EQ(recs[i].path, path);
    EXPECT_EQ(recs[i].parent, path);
    // Progress is numbered from 1, so the inner names run from Test.Tavro.Slow#1 to
    // Test.Tavro.Slow#20.
    EXPECT_EQ(recs[i].inner, "Test.Tavro.Slow#" + std::to_string(i + 1));
  }
  EXPECT_EQ(recs[20].status, QXSCAN_STATUS_INFECTED);
  EXPECT_EQ(recs[20].threat, "Test.Tavro.Slow");
  lib.DestroyInstance(h);
}

TEST_F(QxScanTest, ShortStallEndsWithTheVerdict) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string path = dir.File("pause", TestPattern("PAUSE"));
  int32_t st = -1;
  EXPECT_EQ(lib.Scan(h, path, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  auto recs = c.Take();
  // In contrast to the slow signature, the wait passes silently and only the verdict is reported.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].threat, "Test.Tavro.Pause");
  lib.DestroyInstance(h);
}

}  // namespace
}  // namespace tavro::qxscan
