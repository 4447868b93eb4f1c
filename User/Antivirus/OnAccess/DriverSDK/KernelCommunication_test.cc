/*
 * Checks how raw queue entries are sorted into stop, restart, skip or record, and how the unmap
 * and process-exclusion calls report failure, all without a driver. Entry and Control build byte
 * buffers that go straight into ClassifyQueueEntry, while FakeConnection takes the driver
 * connection's place, returning preset codes and keeping the last struct command. CapturedLog
 * hooks the calling thread's log context, so a test can compare exact log lines as well as
 * results. It has to exist before the call under test, on the same thread, or the lines are
 * missed.
 */
#include "User/Antivirus/OnAccess/DriverSDK/KernelCommunication.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "User/Antivirus/OnAccess/DriverSDK/QXAsl.h"

namespace qx::hastrel {
namespace {

namespace k = com_Quovane_iokit_av_const;

// The calling thread's log lines, as "<level> text", while it lives.
class CapturedLog : public SystemLog {
 public:
  // Passing this object as the SystemLog routes the context's output into Write. EXPECT is used
  // because the fatal ASSERT macros cannot return from a constructor.
  CapturedLog() {
    EXPECT_EQ(context_.Open("test", nullptr, 0, this), 0);
    SetThreadLogContext(&context_);
  }
  ~CapturedLog() override {
    // Unregistered first, so the thread's log pointer never refers to a closed or destroyed
    // context.
    SetThreadLogContext(nullptr);
    context_.Close();
  }
  void Write(const std::string&, int level, const std::string& message) override {
    lines.push_back(std::to_string(level) + " " + message);
  }
  std::vector<std::string> lines;

 private:
  // Declared after lines and so destroyed before it: the vector outlives the context that feeds
  // it.
  QXAsl context_;
};

// Calls succeed with 0 unless a test presets struct_result or unmap_result. MapQueue leaves its
// output pointers untouched, so this fake cannot back a test that reads the queue.
class FakeConnection : public iokit::Connection {
 public:
  IOReturn CallScalar(uint32_t, const std::vector<uint64_t>&) override { return 0; }
  IOReturn CallStruct(uint32_t selector, const void* data, uint32_t size) override {
    this->selector = selector;
    // The bytes are copied because the caller's command buffer is a local array, gone by the time
    // the test looks. A later call overwrites them.
    sent.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return struct_result;
  }
  IOReturn MapQueue(void**, size_t*) override { return 0; }
  IOReturn UnmapQueue() override { return unmap_result; }
  int WaitForData(int) override { return 0; }
  void Wake() override {}
  IOReturn Close() override { return 0; }
  IOReturn struct_result = 0, unmap_result = 0;
  uint32_t selector = 0;
  std::vector<uint8_t> sent;
};

// Builds a valid version-3 entry: the path takes 15 characters plus its NUL, so the size is 96 +
// 16 = 112. The change callback runs after that sum, so a case that alters path_length must also
// set the size, or leave the two in conflict on purpose, as the 20-byte path in a 112-byte entry
// does.
std::vector<uint8_t> Entry(const std::function<void(VnodeWatcherData_3_*, size_t*)>& change = nullptr) {
  VnodeWatcherData_3_ r{};
  r.magic = 0xC5;
  r.version = 3;
  r.pid = 4242;
  r.sequence = 9;
  strcpy(r.proc_name, "opener");
  strcpy(r.path, "/data/eicar.com");
  r.path_length = static_cast<uint32_t>(strlen(r.path) + 1);
  size_t size = 96 + r.path_length;
  if (change) change(&r, &size);
  // The buffer must hold the whole record for the copy; only then is it cut to the entry's size.
  std::vector<uint8_t> bytes(sizeof(r) + 8, 0);
  memcpy(bytes.data(), &r, sizeof(r));
  bytes.resize(size);
  return bytes;
}

// Size 0 gives an empty buffer whose data pointer may be null; ClassifyQueueEntry returns on that
// size before reading a byte.
std::vector<uint8_t> Control(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size, 0);
  if (size) bytes[0] = first;
  return bytes;
}

// The reader's view of each entry: control messages stop or restart, and a
// record reaches the workers only when every field checks out.
TEST(ReaderEntries, EveryFieldCheckedBeforeUse) {
  // The sizes 64 and 65 straddle the control limit: at 64 the first byte decides, at 65 the entry
  // is checked as a record and refused as too short for version 3.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    EntryAction action;
    std::string logged = "";  // the one line logged, with its level
  } cases[] = {
      {"record", Entry(), EntryAction::kRecord},
      {"version 2", Entry([](auto* r, size_t*) { r->version = 2; }), EntryAction::kRecord},
      {"longest path", Entry([](auto* r, size_t* size) {
         // 1023 characters and the NUL fill the path field, giving 1120 bytes, the largest entry
         // accepted; the 1121-byte case is refused.
         memset(r->path, 'p', 1023);
         r->path[1023] = '\0';
         r->path_length = 1024;
         *size = 96 + 1024;
       }),
       EntryAction::kRecord},
      {"version 3 of 96 bytes", Entry([](auto*, size_t* size) { *size = 96; }), EntryAction::kSkip,
       "2 [vwd] Validate_2: 3"},
      {"empty entry", Control(0, 0), EntryAction::kSkip, "3 QXDriverComm_WorkLoop_, wrong size: 0(65)"},
      {"stop", Control(1, 255), EntryAction::kStop},
      {"restart", Control(1, 254), EntryAction::kRestart},
      {"restart in a 64-byte entry", Control(64, 254), EntryAction::kRestart},
      {"unknown control", Control(3, 7), EntryAction::kSkip, "3 QXDriverComm_WorkLoop_, unknown message: 7 (3)"},
      {"bad magic", Entry([](auto* r, size_t*) { r->magic = 0xC6; }), EntryAction::kSkip, "2 [vwd] Validate_1: c6"},
      {"unknown version", Entry([](auto* r, size_t*) { r->version = 4; }), EntryAction::kSkip,
       "2 [vwd] Validate_2: 4"},
      {"version 0", Entry([](auto* r, size_t*) { r->version = 0; }), EntryAction::kSkip, "2 [vwd] Validate_2: 0"},
      {"path length 0", Entry([](auto* r, size_t*) { r->path_length = 0; }), EntryAction::kSkip,
       "2 [vwd] Validate_4(3): 0"},
      {"path length past the field", Entry([](auto* r, size_t* size) {
         r->path_length = 1025;
         *size = 96 + 1024;
       }),
       EntryAction::kSkip, "2 [vwd] Validate_4(3): 1025"},
      {"path past the entry", Entry([](auto* r, size_t*) { r->path_length += 4; }), EntryAction::kSkip,
       "2 [vwd] Validate_4(3): 20"},
      {"no NUL at the path's end", Entry([](auto* r, size_t*) { r->path[r->path_length - 1] = '\xF0'; }),
       EntryAction::kSkip, "2 [vwd] Validate_5: -16"},
      {"NUL before the path's end", Entry([](auto* r, size_t*) { r->path[3] = '\0'; }), EntryAction::kRecord},
      {"entry larger than a record", Entry([](auto*, size_t* size) { *size = 1121; }), EntryAction::kSkip,
       "2 [vwd] Validate_2: 3"},
      {"entry shorter than a header", Entry([](auto*, size_t* size) { *size = 65; }), EntryAction::kSkip,
       "2 [vwd] Validate_2: 3"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    VnodeWatcherData_3_ record;
    // Filler values that no case produces, so a refused entry that wrote to either output would
    // show.
    memset(&record, 0xAB, sizeof(record));
    uint32_t version = 77;
    EntryAction action =
        ClassifyQueueEntry(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &record, &version);
    EXPECT_EQ(action, c.action) << c.name;
    if (action == EntryAction::kRecord) {
      EXPECT_EQ(record.pid, 4242u) << c.name;
      EXPECT_EQ(record.path[record.path_length - 1], '\0') << c.name;
      EXPECT_TRUE(version == 2 || version == 3) << c.name;
    } else {
      // Nothing of a refused entry reaches the caller.
      EXPECT_EQ(version, 77u) << c.name;
      EXPECT_EQ(record.pid, 0xABABABABu) << c.name;
    }
    std::vector<std::string> expected;
    if (!c.logged.empty()) expected.push_back(c.logged);
    EXPECT_EQ(log.lines, expected) << c.name;
  }
}

// A version-1 entry is widened: its path lands in the version-3 field and
// the process name is empty.
TEST(ReaderEntries, VersionOneIsWidened) {
  VnodeWatcherData_1_ v1{};
  v1.magic = 0xC5;
  v1.version = 1;
  v1.pid = 77;
  strcpy(v1.path, "/a");
  v1.path_length = 3;
  VnodeWatcherData_3_ record;
  uint32_t version = 0;
  // 70 bytes exceed the 64-byte control limit, so the entry is read as a record although its path
  // needs just 3 bytes with the NUL.
  ASSERT_EQ(ClassifyQueueEntry(reinterpret_cast<const uint8_t*>(&v1), 70, &record, &version), EntryAction::kRecord);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(record.pid, 77u);
  EXPECT_STREQ(record.path, "/a");
  EXPECT_STREQ(record.proc_name, "");
  // Version 1 yields no size here; NewScanBlocking turns a zero into the all-ones value before
  // calling the scan callback.
  EXPECT_EQ(record.data_size, 0u);
}

TEST(DriverComm, FailedUnmapIsLogged) {
  CapturedLog log;
  FakeConnection conn;
  EXPECT_EQ(QXDriverComm_Clean(conn), 0);
  EXPECT_TRUE(log.lines.empty());
  // The log prints the code as a signed decimal, so 0xE00002BC appears as -536870212.
  conn.unmap_result = static_cast<IOReturn>(0xE00002BC);
  EXPECT_EQ(QXDriverComm_Clean(conn), static_cast<IOReturn>(0xE00002BC));
  EXPECT_EQ(log.lines, std::vector<std::string>{"3 DriverComm_Clea_: (-536870212)"});
}

// A process is excluded with its pid and short name; one that cannot be
// looked up, and a refused command, are logged and returned.
TEST(DriverComm, SkipPidSendsPidAndName) {
  CapturedLog log;
  FakeConnection conn;
  // Looks up the test process itself, so it needs equal effective and real user ids.
  ASSERT_EQ(CommandStringDriver_SkipPID_Common(conn, getpid(), k::kStrNotifyOnly, true), 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(conn.selector, k::kSelectorStrCommand);
  ASSERT_EQ(conn.sent.size(), sizeof(QXStrCommand_));
  QXStrCommand_ sent;
  memcpy(&sent, conn.sent.data(), sizeof(sent));
  EXPECT_EQ(sent.type, k::kStrNotifyOnly);
  EXPECT_EQ(sent.pid, getpid());
  EXPECT_EQ(sent.flags, 0u);
  EXPECT_EQ(sent.name_length, 0u);
  // This is the running executable's short name, so renaming the test binary breaks the check.
  EXPECT_STREQ(sent.name, "hastrel_test");
  EXPECT_EQ(sent.terminator, 0u);

  struct Case {
    // The command_result is what the fake connection returns. In the first two cases the lookup
    // fails before anything is sent, so the expected code comes from the errno translation
    // instead.
    pid_t pid;
    IOReturn command_result, result;
  } cases[] = {
      {0, 0, static_cast<IOReturn>(0xE00002C2)},           // no pid: bad argument
      {0x7FFFFFF0, 0, static_cast<IOReturn>(0xE00002C2)},  // no such process
      {getpid(), static_cast<IOReturn>(0xE00002BC), static_cast<IOReturn>(0xE00002BC)},
  };
  // The log context drops a message's trailing line feed.
  for (const auto& c : cases) {
    // One log serves the whole test, so earlier lines must go before the exact comparison.
    log.lines.clear();
    conn.struct_result = c.command_result;
    EXPECT_EQ(CommandStringDriver_SkipPID_Common(conn, c.pid, k::kStrNotifyOnly, true), c.result) << c.pid;
    char line[128];
    snprintf(line, sizeof(line), "7 SkipPID((%#x), %u): %x(%u)", static_cast<unsigned>(gettid()),
             static_cast<unsigned>(c.pid), static_cast<unsigned>(c.result), static_cast<unsigned>(c.result));
    EXPECT_EQ(log.lines, std::vector<std::string>{line}) << c.pid;
  }
}

}  // namespace
}  // namespace qx::hastrel
