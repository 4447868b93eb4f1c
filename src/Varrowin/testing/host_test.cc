// End to end: a host of ours loads libVarrowin.dylib by path, registers its
// callbacks, switches events on and receives the messages injected into the
// in-process EndpointSecurity; every permission message is answered once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "src/Varrowin/platform/es_simulator.h"
#include "src/Varrowin/platform/mach_time.h"
#include "src/Varrowin/platform/system.h"
#include "src/Varrowin/testing/test_host.h"

namespace tavro::varrowin {
namespace {

namespace fs = std::filesystem;
using es::EsSimulator;
using es::FileSpec;
using es::MakeOpen;
using es::Message;
using es::ProcessSpec;
using std::chrono::milliseconds;

const std::string kLib = std::string(TAVRO_LIB_DIR) + "/libVarrowin.dylib";

// One loaded library and one TestHost serve the whole suite, while each test starts its own handle
// on a simulator that was just reset. Whatever a test changes on the shared host has to be undone
// in TearDown, or it leaks into the next test.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library reads its log settings when it is loaded: point it at a
    // folder of ours that logs plain text (the key line cancels the
    // default key).
    log_root_ = new fs::path(fs::temp_directory_path() / ("varrowin_host_" + std::to_string(getpid())));
    fs::create_directories(*log_root_);
    std::ofstream(*log_root_ / "sdk_log.ini", std::ios::binary) << "EndpointSecurityUM=2\nkey=\x3d\x1c\x6b\x2a\n";
    es::SetLoggingRoot(log_root_->string());
    auto host = TestHost::Load(kLib);
    ASSERT_TRUE(host.ok()) << host.error().Text();
    host_ = std::move(host).value().release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    // With an error code, remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(*log_root_, ec);
    delete log_root_;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    EsSimulator::Get().Reset();
    host_->Clear();
  }
  void TearDown() override {
    // Stopping comes first because uninit has to release the library's client before the count
    // below is taken. The decider and the verdict live in the shared host and outlast the handle,
    // so they are put back separately.
    host_->Stop();
    host_->SetDecider(nullptr);
    host_->SetVerdict(EKT_VERDICT_ALLOW);
    EXPECT_EQ(EsSimulator::Get().ClientCount(), 0u);
  }

  // Joins all log files of that name below the root, so tests need not know the folder layout. The
  // root lasts for the whole suite, so the text can also hold lines from earlier tests; search it
  // for a specific line instead of comparing all of it.
  static std::string LogText() {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(*log_root_)) {
      if (e.path().filename() == "EndpointSecurityUM.log") {
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return all;
  }

  static TestHost* host_;
  static fs::path* log_root_;
};
TestHost* HostTest::host_ = nullptr;
fs::path* HostTest::log_root_ = nullptr;

// Compares the dynamic symbol table with the expected names as sets, so both a missing function
// and an accidental extra export fail the test. Adding an exported function means extending this
// list.
TEST_F(HostTest, ExportsExactlyTheTwentyFunctions) {
  std::string cmd = "nm -D --defined-only " + kLib;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    char addr[64], type[8], name[256];
    // A defined symbol is printed as address, type and name; lines without all three fields are
    // passed over.
    if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3) names.insert(name);
  }
  // The exit status is checked so that a failing nm is reported as such and not as a library with
  // no exports.
  ASSERT_EQ(pclose(p), 0);
  std::set<std::string> want = {"ekt_init", "ekt_init_ex", "ekt_uninit", "fp_set_opt", "ekt_toggle_event",
                                "ekt_register_callback", "ekt_unregister_callback", "ekt_procexcept_toggle",
                                "ekt_procexcept_add_path", "ekt_procexcept_remove_all_path",
                                "ekt_procexcept_add_pid", "ekt_fileexcept_toggle", "ekt_fileexcept_add_path",
                                "ekt_sp_toggle", "ekt_sp_add_pid", "ekt_sp_add_path", "ekt_notify_procexit",
                                "ekt_get_num_rt_workers", "ekt_register_critical_channel_callback",
                                "ekt_unregister_critical_channel_callback"};
  EXPECT_EQ(names, want);
}

// A caller built against another interface version gets no handle, and no client is created on its
// behalf. The log is read straight after the call, so the line has to be in the file by the time
// init returns.
TEST_F(HostTest, WrongTagIsRefusedWithTraceLine) {
  const Api& a = host_->api();
  EXPECT_EQ(a.init(EKT_INTERFACE_VERSION - 1), nullptr);
  EXPECT_EQ(EsSimulator::Get().ClientCount(), 0u);
  std::string log = LogText();
  // The two tags differ by one because the test passes the expected version minus 1.
  EXPECT_NE(log.find("[ERROR] Invalid ifversion[1131724037161081742] expected[1131724037161081743]"),
            std::string::npos)
      << log.substr(0, 2000);
  // Only root reads the log.
  for (auto& e : fs::recursive_directory_iterator(*log_root_ / "CstLogs")) {
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // Masking with 0777 leaves only the permission bits: directories must be 0700 and files 0600,
    // so neither group nor others get access.
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
  }
}

// Pins down the return convention: a null handle gives -1, whereas on a live handle some calls
// with useless arguments still return 0. Hosts therefore can't take 0 from register_callback as
// proof that a callback is in place.
TEST_F(HostTest, NullHandleAndArguments) {
  const Api& a = host_->api();
  EXPECT_EQ(a.set_opt(nullptr, 10, nullptr), -1);
  EXPECT_EQ(a.toggle_event(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(a.register_callback(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(a.sp_add_pid(nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(a.sp_toggle(nullptr, 1), -1);
  int32_t n = 0;
  EXPECT_EQ(a.get_num_rt_workers(nullptr, &n), -1);
  EktHandle none = nullptr;
  // Both a pointer to a null handle and a null pointer must be accepted; these calls pass simply
  // by returning.
  a.uninit(&none);
  a.uninit(nullptr);
  a.unregister_callback(nullptr, nullptr);

  EktHandle h = a.init(EKT_INTERFACE_VERSION);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(a.get_num_rt_workers(h, nullptr), -1);
  EXPECT_EQ(a.get_num_rt_workers(h, &n), 0);
  EXPECT_GE(n, 1);
  EXPECT_EQ(a.register_callback(h, nullptr, nullptr), 0);  // refused by the registry, still 0
  EXPECT_EQ(a.sp_add_pid(h, nullptr, nullptr, 0), 0);
  EXPECT_EQ(a.fileexcept_toggle(h, 1), 0);  // already on after init
  EXPECT_EQ(a.set_opt(h, 3, nullptr), 0);
  // uninit takes the address of the handle and clears it, which is what makes a second
  // TestHost::Stop harmless.
  a.uninit(&h);
  EXPECT_EQ(h, nullptr);
}

// Follows one open from injection to answer. The callback must be registered and the event
// switched on before the message goes in, since otherwise the library allows it by itself and the
// deny verdict is never asked for.
TEST_F(HostTest, OpenPermissionReachesCallbackAndIsAnsweredOnce) {
  ASSERT_TRUE(host_->Start(2));
  host_->RegisterCallbacks();
  const Api& a = host_->api();
  ASSERT_EQ(a.toggle_event(host_->handle(), EKT_EVT_FILE_OPEN, 1, 1), 0);
  host_->SetVerdict(EKT_VERDICT_DENY);
  auto ids = EsSimulator::Get().Inject(
      MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/report.pdf", 0100644, 77, 5, 100}, FREAD | FWRITE,
               ProcessSpec{.pid = 4242, .executable = "/usr/bin/viewer"}));
  ASSERT_EQ(ids.size(), 1u);
  auto answer = EsSimulator::Get().WaitAnswer(ids[0], milliseconds(5000));
  ASSERT_TRUE(answer.has_value());
  // An open is answered with a mask of permitted flags instead of allow or deny. The request is
  // FREAD | FWRITE, so a denial is a mask of 0 and a full allow would return both bits.
  EXPECT_TRUE(answer->flags_form);
  EXPECT_EQ(answer->flags, 0u);  // denied
  EXPECT_FALSE(answer->cache);
  ASSERT_TRUE(host_->WaitEvents(1, 5000));
  SeenEvent ev = host_->Events().back();
  EXPECT_EQ(ev.id, 1u);
  EXPECT_TRUE(ev.auth);
  EXPECT_EQ(ev.pid, 4242u);
  EXPECT_EQ(ev.path, "/usr/bin/viewer");
  EXPECT_EQ(ev.target, "/data/report.pdf");
  // The counters are read only once the simulator is idle, so that a second answer arriving late
  // would still be counted.
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  auto stats = EsSimulator::Get().Stats();
  EXPECT_EQ(stats.duplicate_answers, 0u);
  EXPECT_EQ(stats.missed_deadlines, 0u);
}

// The callback is registered but the open event is never switched on. The library must still
// answer, here with the requested FREAD, because an unanswered permission message would hold up
// the opening process.
TEST_F(HostTest, SwitchedOffEventsAreAllowedWithoutCallbacks) {
  ASSERT_TRUE(host_->Start(2));
  host_->RegisterCallbacks();
  auto ids = EsSimulator::Get().Inject(
      MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/a.txt", 0100644, 78, 5, 100}, FREAD));
  ASSERT_EQ(ids.size(), 1u);
  auto answer = EsSimulator::Get().WaitAnswer(ids[0], milliseconds(5000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->flags, FREAD);
  // Only the target path is tested, so an unrelated event in the list does not fail the test.
  EXPECT_TRUE(host_->Events().empty() || host_->Events().back().target != "/data/a.txt");
}

// A verdict outside the known values must not block the operation and must not be remembered
// either: the answer is allow with caching off, so the next such event is asked about again.
TEST_F(HostTest, UnknownVerdictIsAnsweredAllowUncached) {
  ASSERT_TRUE(host_->Start(1));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_FILE_DELETE, 1, 1), 0);
  host_->SetVerdict(7);
  // Built by hand with both the target and its parent directory filled in. Unlink is answered with
  // a result value, not with a flags mask as open is.
  auto m = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_UNLINK, ES_ACTION_TYPE_AUTH);
  m->msg().event.unlink.target = m->File(FileSpec{"/data/x", 0100644, 9, 5, 10});
  m->msg().event.unlink.parent_dir = m->File(FileSpec{"/data", 040755, 8, 5, 10});
  auto ids = EsSimulator::Get().Inject(std::move(m));
  auto answer = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, ES_AUTH_RESULT_ALLOW);
  EXPECT_FALSE(answer->cache);
}

// Proves that a permission message is answered in time even while its callback is stuck. The
// callback deliberately outlasts the deadline, so the allow can't come from its verdict, and the
// deny it returns later must not go out as a second answer.
TEST_F(HostTest, SlowCallbackIsOvertakenBeforeTheDeadline) {
  ASSERT_TRUE(host_->Start(2));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_PROC_EXEC, 1, 1), 0);
  std::atomic<uint64_t> id{0};
  // The callback takes 11 s against a 10 s deadline: it returns only after
  // the deadline has passed.
  host_->SetDecider([&](const EktUmEvent*) -> EktUmVerdict {
    while (id.load() == 0) std::this_thread::sleep_for(milliseconds(5));
    auto a = EsSimulator::Get().WaitAnswer(id.load(), milliseconds(15000));
    if (a) {
      uint64_t now = mach_absolute_time();
      // Sleeps for the rest of the time plus 1 ms, so the deny is certain to come after the
      // deadline. The difference of two clock values is used as nanoseconds directly.
      if (a->deadline > now) std::this_thread::sleep_for(std::chrono::nanoseconds(a->deadline - now + 1'000'000));
    }
    return EKT_VERDICT_DENY;
  });
  // The original parent is 55, not 1, which keeps this exec away from the early allow that launchd
  // children get.
  auto m = es::MakeExec(ES_ACTION_TYPE_AUTH, ProcessSpec{.pid = 900, .executable = "/opt/tool"}, {"tool", "-x"},
                        ProcessSpec{.pid = 900, .original_ppid = 55});
  m->SetDeadlineIn(10'000'000'000ull);
  auto ids = EsSimulator::Get().Inject(std::move(m));
  ASSERT_EQ(ids.size(), 1u);
  id = ids[0];
  auto answer = EsSimulator::Get().WaitAnswer(ids[0], milliseconds(12000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, ES_AUTH_RESULT_ALLOW);
  EXPECT_FALSE(answer->cache);
  // Time left when the answer came: answered 9400 ms into a 10000 ms deadline, this is 600. A
  // value above 700 would mean that the callback was cut off too early.
  int64_t before_ms = static_cast<int64_t>(answer->deadline - answer->answered_at) / 1'000'000;
  EXPECT_GE(before_ms, 450);  // nominally 600 ms; a loaded machine wakes the monitor late
  EXPECT_LE(before_ms, 700);
  ASSERT_TRUE(host_->WaitCriticals(1, 5000));
  auto crit = host_->Criticals().back();
  // The size tells which critical record arrived: 144 bytes for a passed deadline, 516 for missed
  // messages.
  ASSERT_EQ(crit.size(), 144u);
  EktUmDeadlineCriticalEvt c;
  memcpy(&c, crit.data(), sizeof(c));
  EXPECT_EQ(c.kind, 1u);
  EXPECT_EQ(c.event_id, 11u);
  EXPECT_GE(c.deadline_span, 10'000'000'000ull);
  EXPECT_LT(c.deadline_span, 10'100'000'000ull);
  // The budget is what remains of the deadline after the reserve: 10000 ms less about 600 ms gives
  // 9400, inside the accepted range.
  EXPECT_GE(c.budget_ms, 9300u);
  EXPECT_LE(c.budget_ms, 9600u);
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  EXPECT_EQ(EsSimulator::Get().Stats().duplicate_answers, 0u);
  EXPECT_EQ(EsSimulator::Get().Stats().missed_deadlines, 0u);
}

// After sequence number 10 comes 14, so 11, 12 and 13 are missing and the report must say 3. The
// event is not switched on here: gaps are reported regardless.
TEST_F(HostTest, SequenceGapIsReportedOnTheCriticalChannel) {
  ASSERT_TRUE(host_->Start(1));
  host_->RegisterCallbacks();
  for (uint64_t seq : {10u, 14u}) {
    auto m = std::make_unique<Message>(ES_EVENT_TYPE_NOTIFY_WRITE, ES_ACTION_TYPE_NOTIFY);
    m->msg().event.write.target = m->File(FileSpec{"/data/w", 0100644, 3, 5, 10});
    m->SetSeq(seq);
    EsSimulator::Get().Inject(std::move(m));
  }
  ASSERT_TRUE(host_->WaitCriticals(1, 5000));
  auto crit = host_->Criticals().back();
  // 516 bytes are the 4-byte kind followed by 128 counters of 4 bytes.
  ASSERT_EQ(crit.size(), 516u);
  EktUmMissedCriticalEvt r;
  memcpy(&r, crit.data(), sizeof(r));
  EXPECT_EQ(r.kind, 0u);
  // Each counter belongs to one event type, and 33 is the index of the write notification; a count
  // in another slot would blame the wrong type.
  for (int t = 0; t < 128; ++t) EXPECT_EQ(r.missed[t], t == 33 ? 3u : 0u) << t;
}

// A system binary whose original parent is process 1 is allowed without waiting for the verdict,
// yet the callback still sees the event. Its deny therefore comes after the answer and must be
// dropped, which the duplicate counter confirms.
TEST_F(HostTest, SystemExecStartedByLaunchdIsAllowedOnceBeforeCallbacks) {
  ASSERT_TRUE(host_->Start(1));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_PROC_EXEC, 1, 1), 0);
  host_->SetVerdict(EKT_VERDICT_DENY);
  auto ids = EsSimulator::Get().Inject(es::MakeExec(ES_ACTION_TYPE_AUTH, ProcessSpec{.pid = 77, .executable = "/usr/bin/ls"},
                                                    {"ls", "-l", "/tmp"}, ProcessSpec{.pid = 77, .original_ppid = 1}));
  auto answer = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, ES_AUTH_RESULT_ALLOW);
  ASSERT_TRUE(host_->WaitEvents(1, 5000));
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  EXPECT_EQ(EsSimulator::Get().Stats().duplicate_answers, 0u);
  EktUmEvent rec;
  auto bytes = host_->Events().back().bytes;
  ASSERT_EQ(bytes.size(), 96u);
  memcpy(&rec, bytes.data(), bytes.size());
  // "ls", "-l" and "/tmp" make three arguments.
  EXPECT_EQ(rec.u.exec.argc, 3u);
}

// One worker needs about 2 s for 40 callbacks of 50 ms, so stopping after the first recorded event
// leaves most of the messages queued. uninit has to answer those itself.
TEST_F(HostTest, UninitAnswersEveryQueuedPermissionAndStopsCallbacks) {
  ASSERT_TRUE(host_->Start(1));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_FILE_OPEN, 1, 1), 0);
  std::atomic<int> running{0};
  host_->SetDecider([&](const EktUmEvent*) -> EktUmVerdict {
    running++;
    std::this_thread::sleep_for(milliseconds(50));
    running--;
    return EKT_VERDICT_DENY;
  });
  std::vector<uint64_t> ids;
  for (int i = 0; i < 40; ++i) {
    auto got = EsSimulator::Get().Inject(MakeOpen(
        ES_ACTION_TYPE_AUTH, FileSpec{"/data/f" + std::to_string(i), 0100644, 1000u + i, 5, 10}, FREAD));
    ids.insert(ids.end(), got.begin(), got.end());
  }
  ASSERT_TRUE(host_->WaitEvents(1, 5000));
  host_->Stop();
  // No callback may still be running once uninit has returned, since the host is free to destroy
  // the callback's context from then on.
  EXPECT_EQ(running.load(), 0);
  size_t seen = host_->Events().size();
  // 100 ms is twice the length of one callback, enough for a stray one to finish and show up in
  // the list.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(host_->Events().size(), seen);
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  auto stats = EsSimulator::Get().Stats();
  // Equal counts together with no duplicates mean that each of the 40 messages got exactly one
  // answer.
  EXPECT_EQ(stats.answers, ids.size());
  EXPECT_EQ(stats.duplicate_answers, 0u);
  EXPECT_EQ(stats.missed_deadlines, 0u);
}

// Unregistering must block until a running callback has returned, because the host may free its
// context right afterwards. The inside flag makes sure that the call happens in the middle of the
// callback, and the 300 ms sleep leaves finished false if the call does not wait.
TEST_F(HostTest, UnregisteringWhileTheCallbackRunsWaitsForIt) {
  ASSERT_TRUE(host_->Start(1));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_FILE_OPEN, 1, 1), 0);
  std::atomic<bool> inside{false}, finished{false};
  host_->SetDecider([&](const EktUmEvent*) -> EktUmVerdict {
    inside = true;
    std::this_thread::sleep_for(milliseconds(300));
    finished = true;
    return EKT_VERDICT_DENY;
  });
  auto ids = EsSimulator::Get().Inject(MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/u", 0100644, 5, 5, 10}, FREAD));
  while (!inside) std::this_thread::sleep_for(milliseconds(1));
  host_->UnregisterCallbacks();
  EXPECT_TRUE(finished.load());
  auto a = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(a.has_value());
  // The verdict of the callback that was already running still counts: deny, hence no flags.
  EXPECT_EQ(a->flags, 0u);
  // Later messages find no callback and are allowed with their flags.
  ids = EsSimulator::Get().Inject(MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/v", 0100644, 6, 5, 10}, FREAD));
  a = EsSimulator::Get().WaitAnswer(ids.at(0), milliseconds(5000));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->flags, FREAD);
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(5000)));
  EXPECT_EQ(EsSimulator::Get().Stats().duplicate_answers, 0u);
}

// Floods two workers with 3000 messages without pausing, to show that a growing queue loses
// nothing, answers nothing twice and keeps every deadline.
TEST_F(HostTest, BurstOfPermissionsIsAnsweredOnceEach) {
  ASSERT_TRUE(host_->Start(2));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_FILE_OPEN, 1, 1), 0);
  host_->SetVerdict(EKT_VERDICT_ALLOW_CACHE);
  const int kBurst = 3000;
  for (int i = 0; i < kBurst; ++i) {
    EsSimulator::Get().Inject(
        MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/b", 0100644, static_cast<uint64_t>(10000 + i), 5, 10}, FREAD));
  }
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(milliseconds(60000)));
  auto stats = EsSimulator::Get().Stats();
  EXPECT_EQ(stats.answers, static_cast<uint64_t>(kBurst));
  EXPECT_EQ(stats.duplicate_answers, 0u);
  EXPECT_EQ(stats.missed_deadlines, 0u);
}

// The process id travels inside the pointer argument. To kill(), 0 means the caller's own process
// group and -1 means every process it may signal, so both must be refused, as must the host
// itself.
TEST_F(HostTest, KillOptionRefusesDangerousPids) {
  ASSERT_TRUE(host_->Start(1));
  const Api& a = host_->api();
  auto opt = [&](intptr_t v) { return a.set_opt(host_->handle(), EKT_OPT_KILL_PROCESS, reinterpret_cast<void*>(v)); };
  EXPECT_EQ(opt(0), -1);
  EXPECT_EQ(opt(-1), -1);
  EXPECT_EQ(opt(static_cast<intptr_t>(0xFFFFFFFFll)), -1);  // low 32 bits: -1
  EXPECT_EQ(opt(getpid()), -1);
  // A real child is needed to see the kill work. It sleeps until a signal ends it, and _exit keeps
  // it from running the parent's exit handlers should pause return.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(opt(child), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Checks the signal as well, since a child that ended in some other way would prove nothing
  // about the option.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace tavro::varrowin
