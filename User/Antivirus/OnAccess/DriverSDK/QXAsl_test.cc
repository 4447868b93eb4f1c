/*
 * Tests the log context by giving it a fake system log that records entries and a pipe that stands
 * in for the extra descriptor. Each test opens a context with chosen flags, logs through it and
 * compares both outputs, so a message sent to the wrong place is noticed as well as a missing one.
 * Further tests cover the flag word, the pending slot, a context that was not opened, and log
 * files on disk.
 */
#include "User/Antivirus/OnAccess/DriverSDK/QXAsl.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qx::hastrel {
namespace {

// Stores the level as the context passes it, before any masking a real system log may do.
class FakeSystemLog : public SystemLog {
 public:
  struct Entry {
    std::string ident;
    int level;
    std::string message;
  };
  void Write(const std::string& ident, int level, const std::string& message) override {
    entries.push_back({ident, level, message});
  }
  std::vector<Entry> entries;
};

// A pipe whose read end collects what a context wrote.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe(fds_), 0);
    // The write end stays open during a test, so a blocking read would hang once the pipe is
    // empty. Non-blocking, it returns -1 and ends the loop in Drain.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // The pipe keeps ownership: SetLogFd marks the descriptor as not owned, so the context does not
  // close it.
  int fd() const { return fds_[1]; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Levels 9 and -1 lie outside the name table and are written as Debug. A missing descriptor is an
// error only in descriptor mode, because otherwise the system log has already taken the line.
TEST(QXAsl, LinesPerModeAndLevel) {
  struct Case {
    uint32_t flags;
    bool with_fd;
    int level;
    std::string fd_text;  // what the descriptor receives
    size_t system_lines;  // what the system log receives
    int result;
  } cases[] = {
      {QXAsl::kSilent, true, 3, "", 0, 0},
      {QXAsl::kSilent | QXAsl::kDescriptorMode, true, 3, "", 0, 0},
      {0, false, 3, "", 1, 0},
      {0, true, 4, "<Warning> hello 7\n", 1, 0},
      {QXAsl::kDescriptorMode, true, 0, "<Emergency> hello 7\n", 0, 0},
      {QXAsl::kDescriptorMode, true, 9, "<Debug> hello 7\n", 0, 0},
      {QXAsl::kDescriptorMode, true, -1, "<Debug> hello 7\n", 0, 0},
      {QXAsl::kDescriptorMode, false, 3, "", 0, EINVAL},
  };
  for (const auto& c : cases) {
    FakeSystemLog system;
    Pipe p;
    QXAsl asl;
    ASSERT_EQ(asl.Open("Hastrel", nullptr, c.flags, &system), 0);
    if (c.with_fd) asl.SetLogFd(p.fd());
    // The format ends in a line feed on purpose: the system log must get the text without it and
    // the descriptor must get exactly one.
    EXPECT_EQ(asl.Log(c.level, "hello %d\n", 7), c.result) << c.flags << " " << c.level;
    EXPECT_EQ(p.Drain(), c.fd_text) << c.flags << " " << c.level;
    // ASSERT stops the test here on a wrong count, since entries[0] is read next.
    ASSERT_EQ(system.entries.size(), c.system_lines) << c.flags << " " << c.level;
    if (c.system_lines) {
      EXPECT_EQ(system.entries[0].ident, "Hastrel");
      EXPECT_EQ(system.entries[0].message, "hello 7");
    }
  }
}

TEST(QXAsl, LongMessageFillsOneLineWithoutLineFeed) {
  FakeSystemLog system;
  Pipe p;
  QXAsl asl;
  asl.Open("Hastrel", nullptr, QXAsl::kDescriptorMode, &system);
  asl.SetLogFd(p.fd());
  // The message buffer first cuts the text to 1023 characters. With the 8 characters of "<Error> "
  // in front, the line would need 1031, so it is cut again to 1023: the prefix and 1015 times x.
  std::string long_text(3000, 'x');
  asl.Log(3, "%s", long_text.c_str());
  std::string line = p.Drain();
  EXPECT_EQ(line.size(), 1023u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("<Error> xxx", 0), 0u);
  EXPECT_EQ(line.back(), 'x');
}

TEST(QXAsl, ThrottledContextPasses99ThenOneNoticeThenNothing) {
  FakeSystemLog system;
  QXAsl asl;
  asl.Open("Hastrel_Scanner", nullptr, QXAsl::kThrottled, &system);
  // Of 150 calls, 99 pass, the 100th becomes the notice and 50 are dropped, which leaves 100
  // entries with the notice at index 99.
  for (int i = 1; i <= 150; ++i) asl.Log(3, "message %d", i);
  ASSERT_EQ(system.entries.size(), 100u);
  EXPECT_EQ(system.entries[98].message, "message 99");
  EXPECT_EQ(system.entries[99].message, "asl_vlog_qx_bas: too many errors logged");
  EXPECT_EQ(system.entries[99].level, 1);
  // Descriptor mode is not throttled.
  Pipe p;
  // The counter stands far above the limit by now, so a line that still arrives proves that
  // descriptor mode does not consult it.
  asl.SetFlags(QXAsl::kThrottled | QXAsl::kDescriptorMode);
  asl.SetLogFd(p.fd());
  asl.Log(3, "still here");
  EXPECT_EQ(p.Drain(), "<Error> still here\n");
}

// Another thread's descriptor waits in the pending slot until the owner's
// next message; -1 cancels it; a pending value below 1 removes the
// descriptor; a silent context leaves it pending.
TEST(QXAsl, PendingDescriptor) {
  FakeSystemLog system;
  Pipe first, second;
  QXAsl asl;
  asl.Open("Hastrel_DriverComm", nullptr, QXAsl::kDescriptorMode | QXAsl::kSilent, &system);
  EXPECT_EQ(asl.pending_fd(), QXAsl::kNoPending);
  ASSERT_EQ(asl.SetLogFdProtected(first.fd()), 0);
  // VLog returns for a silent context before it looks at the pending slot, so the descriptor is
  // still waiting afterwards.
  asl.Log(3, "silent");
  EXPECT_EQ(asl.pending_fd(), first.fd());
  asl.AddFlags(QXAsl::kSilent, false);
  asl.Log(3, "one");
  EXPECT_EQ(asl.pending_fd(), QXAsl::kNoPending);
  EXPECT_EQ(first.Drain(), "<Error> one\n");

  asl.SetLogFdProtected(second.fd());
  // This empties the slot only; the descriptor already in use is not affected.
  asl.SetLogFdProtected(-1);  // cancelled: the first stays
  asl.Log(3, "two");
  EXPECT_EQ(first.Drain(), "<Error> two\n");
  EXPECT_EQ(second.Drain(), "");

  asl.SetLogFdProtected(second.fd());
  EXPECT_EQ(asl.GetLogFd(), second.fd());
  // Unlike -1, a 0 is stored in the slot. GetLogFd applies it and ReplaceFd turns it into -1, so
  // the next message in descriptor mode has nowhere to go.
  asl.SetLogFdProtected(0);
  EXPECT_EQ(asl.GetLogFd(), -1);
  EXPECT_EQ(asl.Log(3, "nowhere"), EINVAL);
}

TEST(QXAsl, FlagsKeepLowBitsOnOpenAndAdd) {
  QXAsl asl;
  FakeSystemLog system;
  asl.Open("Hastrel", nullptr, 0xFFFF0000u | QXAsl::kSilent, &system);
  EXPECT_EQ(asl.flags(), QXAsl::kSilent);
  // 0x30004 is cut to 0x4, so only kThrottled is added and the two state bits in the argument are
  // dropped.
  asl.AddFlags(0x30004, true);
  EXPECT_EQ(asl.flags(), QXAsl::kSilent | QXAsl::kThrottled);
  asl.AddFlags(QXAsl::kSilent, false);
  EXPECT_EQ(asl.flags(), QXAsl::kThrottled);
  // Settings handed over from another thread leave the state bits alone.
  asl.SetFlags(QXAsl::kOwnsDescriptor | QXAsl::kLogFilePending | QXAsl::kSilent);
  // The high half of the argument is ignored and the stored one kept: 0x30002 becomes 0x30001. No
  // descriptor is set, so the ownership bit closes nothing when the context ends.
  asl.SetLowFlags(0xFFFF0000u | QXAsl::kDescriptorMode);
  EXPECT_EQ(asl.flags(), QXAsl::kOwnsDescriptor | QXAsl::kLogFilePending | QXAsl::kDescriptorMode);
}

TEST(QXAsl, ClosedContextRefusesEverything) {
  // Open is not called, so system_log_ is null and each call returns before touching descriptor 5
  // or the path.
  QXAsl asl;
  EXPECT_EQ(asl.SetLogFd(5), EINVAL);
  EXPECT_EQ(asl.SetLogFdProtected(5), EINVAL);
  EXPECT_EQ(asl.SetLogFile("/tmp/x"), EINVAL);
  EXPECT_EQ(asl.Log(3, "x"), EINVAL);
  EXPECT_EQ(asl.Close(), EINVAL);
}

// A log file named at opening is created at the first spoken message and
// closed with the context.
TEST(QXAsl, LogFileOpenedAtFirstMessage) {
  char tmpl[] = "/tmp/qxasl-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/av.log";
  FakeSystemLog system;
  {
    QXAsl asl;
    asl.Open("Hastrel", path.c_str(), QXAsl::kDescriptorMode | QXAsl::kSilent, &system);
    asl.Log(3, "silent");
    // The file must not exist yet: a silenced message returns before the pending path is opened.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    asl.AddFlags(QXAsl::kSilent, false);
    asl.Log(3, "first");
    asl.Log(6, "second");
    EXPECT_GT(asl.GetLogFd(), 0);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "<Error> first\n<Info> second\n");
  // A path that cannot be opened is reported through the context itself.
  QXAsl bad;
  bad.Open("Hastrel", nullptr, 0, &system);
  // O_CREAT makes the file but not its parent folder, so the open fails with ENOENT, a case that
  // is logged for every user.
  EXPECT_EQ(bad.SetLogFile(std::string(tmpl) + "/missing/av.log"), ENOENT);
  ASSERT_FALSE(system.entries.empty());
  EXPECT_EQ(system.entries.back().message, "log_open_: " + std::to_string(ENOENT));
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

// Pins the full paths, so a change to the folder constants, the component name or either suffix
// shows up here.
TEST(QXAsl, LogFilePaths) {
  EXPECT_EQ(QXHastrelLogPath(false), "/Library/Application Support/Quovane/Errors/com.quovane.Hastrel.av.log");
  EXPECT_EQ(QXHastrelLogPath(true), "/Library/Application Support/Quovane/Debug/com.quovane.Hastrel.av.trace.log");
}

}  // namespace
}  // namespace qx::hastrel
