// Real accesses through the fanotify front: a host loads libVarrowin.dylib
// by path and denies some files from its callback, and child processes of
// the test open and execute files under a watched folder.
#include "src/Varrowin/platform/fanotify_front.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "src/Varrowin/platform/es_simulator.h"
#include "src/Varrowin/platform/system.h"
#include "src/Varrowin/testing/test_host.h"

namespace tavro::varrowin {
namespace {

namespace fs = std::filesystem;
using es::EsSimulator;
using es::FanotifyFront;

const std::string kLib = std::string(TAVRO_LIB_DIR) + "/libVarrowin.dylib";

// What a child process got: 0 success, else the errno of the failed call.
int InChild(const std::function<int()>& body) {
  // Each access runs in a child because the front allows accesses of its own process at once,
  // without asking the clients; only another pid gets a real verdict.
  pid_t pid = ::fork();
  // _exit leaves out the exit handlers and stdio flushing that the child inherited from the test
  // process.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // -1 marks a child that could not be started or was killed by a signal, so it cannot be taken
  // for an errno.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int OpenIn(const std::string& path) {
  return InChild([&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

// execv returns only on failure, so errno is the child's exit code then. On success the new
// program's own exit status comes back, which is 0 for the copies of /bin/true.
int ExecIn(const std::string& path) {
  return InChild([&] {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    return errno;
  });
}

class FanotifyFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // TearDown still runs after a skip, which is why it checks for a null host and an empty root.
    if (!FanotifyFront::Available(&why)) GTEST_SKIP() << "fanotify permission events unavailable: " << why;
    root_ = fs::temp_directory_path() / ("varrowin_fan_" + std::to_string(getpid()));
    fs::create_directories(root_ / "logs");
    fs::create_directories(root_ / "watched" / "deep");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "logs" / "sdk_log.ini", std::ios::binary) << "EndpointSecurityUM=2\nkey=\x3d\x1c\x6b\x2a\n";
    es::SetLoggingRoot((root_ / "logs").string());
    for (const char* name : {"watched/allowed.txt", "watched/denied.txt", "watched/deep/denied.txt",
                             "outside/denied.txt"}) {
      std::ofstream(root_ / name) << "data\n";
    }
    fs::copy_file("/bin/true", root_ / "watched" / "good-tool");
    fs::copy_file("/bin/true", root_ / "watched" / "bad-tool");
    // The simulator is one object for the whole process. Answers and counters left by an earlier
    // test would spoil the exact counts checked below.
    EsSimulator::Get().Reset();
    auto host = TestHost::Load(kLib);
    ASSERT_TRUE(host.ok()) << host.error().Text();
    host_ = std::move(host).value();
  }
  void TearDown() override {
    // The front goes first, as its workers may still be waiting for the host's answers.
    front_.Stop();
    if (host_) {
      host_->Stop();
      host_.reset();
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::unique_ptr<TestHost> host_;
  FanotifyFront front_;  // stopped before the host goes
};

TEST_F(FanotifyFrontTest, DeniedOpenFailsWithEpermAndOthersOpen) {
  ASSERT_TRUE(host_->Start(2));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_FILE_OPEN, 1, 1), 0);
  // The rule looks at the file name alone, so it would deny outside/denied.txt as well. That open
  // succeeding below therefore shows that the callback was not asked.
  host_->SetDecider([](const EktUmEvent* e) {
    if (e->hdr.event_id == EKT_EVT_FILE_OPEN && e->u.open.path != nullptr &&
        fs::path(e->u.open.path).filename() == "denied.txt") {
      return EKT_VERDICT_DENY;
    }
    return EKT_VERDICT_ALLOW;
  });
  // Started only once the callback and the decider are in place, so that the first child access
  // already gets their verdict.
  ASSERT_TRUE(front_.Start({.folders = {(root_ / "watched").string()}})) << std::strerror(errno);

  EXPECT_EQ(OpenIn((root_ / "watched" / "denied.txt").string()), EPERM);
  EXPECT_EQ(OpenIn((root_ / "watched" / "deep" / "denied.txt").string()), EPERM);  // below the folder too
  EXPECT_EQ(OpenIn((root_ / "watched" / "allowed.txt").string()), 0);
  EXPECT_EQ(OpenIn((root_ / "outside" / "denied.txt").string()), 0);  // not watched: never asked

  // The callback saw the real file and the child as the acting process.
  bool seen = false;
  for (const auto& ev : host_->Events()) {
    if (ev.id == EKT_EVT_FILE_OPEN && ev.target == (root_ / "watched" / "denied.txt").string()) {
      seen = true;
      EXPECT_TRUE(ev.auth);
      EXPECT_NE(ev.pid, static_cast<uint32_t>(getpid()));
    }
    EXPECT_NE(ev.target, (root_ / "outside" / "denied.txt").string());
  }
  EXPECT_TRUE(seen);
  // Settles outstanding deliveries first, so the counters read next are final for these accesses.
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(std::chrono::milliseconds(5000)));
  EXPECT_EQ(EsSimulator::Get().Stats().missed_deadlines, 0u);
  EXPECT_EQ(EsSimulator::Get().Stats().duplicate_answers, 0u);
}

TEST_F(FanotifyFrontTest, DeniedExecFailsAndAllowedExecRuns) {
  ASSERT_TRUE(host_->Start(2));
  host_->RegisterCallbacks();
  ASSERT_EQ(host_->api().toggle_event(host_->handle(), EKT_EVT_PROC_EXEC, 1, 1), 0);
  host_->SetDecider([](const EktUmEvent* e) {
    if (e->hdr.event_id == EKT_EVT_PROC_EXEC && e->hdr.path != nullptr &&
        fs::path(e->hdr.path).filename() == "bad-tool") {
      return EKT_VERDICT_DENY;
    }
    return EKT_VERDICT_ALLOW;
  });
  ASSERT_TRUE(front_.Start({.folders = {(root_ / "watched").string()}})) << std::strerror(errno);

  // The verdict comes before the new program replaces the child, so the child still runs test code
  // and can report EPERM.
  EXPECT_EQ(ExecIn((root_ / "watched" / "bad-tool").string()), EPERM);
  EXPECT_EQ(ExecIn((root_ / "watched" / "good-tool").string()), 0);
}

TEST_F(FanotifyFrontTest, UnansweredAccessIsAllowedAtTheDeadline) {
  // A client that never answers: the access waits for the deadline and
  // then goes ahead.
  es_client_t* client = nullptr;
  ASSERT_EQ(es_new_client(&client, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_SUCCESS);
  es_event_type_t open = ES_EVENT_TYPE_AUTH_OPEN;
  ASSERT_EQ(es_subscribe(client, &open, 1), ES_RETURN_SUCCESS);
  ASSERT_TRUE(front_.Start({.folders = {(root_ / "watched").string()}, .deadline = std::chrono::milliseconds(300)}));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenIn((root_ / "watched" / "denied.txt").string()), 0);
  // The 250 ms bound sits below the 300 ms deadline, so it tells a real wait from an immediate
  // allow without depending on exact timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  front_.Stop();
  ASSERT_TRUE(EsSimulator::Get().WaitIdle(std::chrono::milliseconds(5000)));
  EXPECT_EQ(EsSimulator::Get().Stats().missed_deadlines, 1u);
  EXPECT_EQ(es_delete_client(client), ES_RETURN_SUCCESS);
}

TEST(FanotifyFrontStart, MissingFolderIsRefused) {
  std::string why;
  if (!FanotifyFront::Available(&why)) GTEST_SKIP() << "fanotify permission events unavailable: " << why;
  FanotifyFront front;
  // Cleared so that the ENOENT checked below can only come from this test's own call.
  errno = 0;
  // The folder walk ignores its error and still lists the folder itself. Marking it then fails,
  // with and without the execution event, and Start keeps that errno across closing the
  // descriptor.
  EXPECT_FALSE(front.Start({.folders = {"/nonexistent/varrowin/folder"}}));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tavro::varrowin
