#include "User/Antivirus/OnAccess/DriverSDK/KernelCommunication.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qx::hastrel {
namespace {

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
  std::vector<uint8_t> bytes(sizeof(r) + 8, 0);
  memcpy(bytes.data(), &r, sizeof(r));
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> Control(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size, 0);
  if (size) bytes[0] = first;
  return bytes;
}

// The reader's view of each entry: control messages stop or restart, and a
// record reaches the workers only when every field checks out.
TEST(ReaderEntries, EveryFieldCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    EntryAction action;
  } cases[] = {
      {"record", Entry(), EntryAction::kRecord},
      {"version 2", Entry([](auto* r, size_t*) { r->version = 2; }), EntryAction::kRecord},
      {"longest path", Entry([](auto* r, size_t* size) {
         memset(r->path, 'p', 1023);
         r->path[1023] = '\0';
         r->path_length = 1024;
         *size = 96 + 1024;
       }),
       EntryAction::kRecord},
      {"empty entry", Control(0, 0), EntryAction::kSkip},
      {"stop", Control(1, 255), EntryAction::kStop},
      {"restart", Control(1, 254), EntryAction::kRestart},
      {"restart in a 64-byte entry", Control(64, 254), EntryAction::kRestart},
      {"unknown control", Control(1, 7), EntryAction::kSkip},
      {"bad magic", Entry([](auto* r, size_t*) { r->magic = 0xC6; }), EntryAction::kSkip},
      {"unknown version", Entry([](auto* r, size_t*) { r->version = 4; }), EntryAction::kSkip},
      {"version 0", Entry([](auto* r, size_t*) { r->version = 0; }), EntryAction::kSkip},
      {"path length 0", Entry([](auto* r, size_t*) { r->path_length = 0; }), EntryAction::kSkip},
      {"path length past the field", Entry([](auto* r, size_t* size) {
         r->path_length = 1025;
         *size = 96 + 1024;
       }),
       EntryAction::kSkip},
      {"path past the entry", Entry([](auto* r, size_t*) { r->path_length += 4; }), EntryAction::kSkip},
      {"no NUL at the path's end", Entry([](auto* r, size_t*) { r->path[r->path_length - 1] = 'x'; }),
       EntryAction::kSkip},
      {"NUL before the path's end", Entry([](auto* r, size_t*) { r->path[3] = '\0'; }), EntryAction::kRecord},
      {"entry larger than a record", Entry([](auto*, size_t* size) { *size = 1121; }), EntryAction::kSkip},
      {"entry shorter than a header", Entry([](auto*, size_t* size) { *size = 65; }), EntryAction::kSkip},
  };
  for (const auto& c : cases) {
    VnodeWatcherData_3_ record;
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
  }
}

}  // namespace
}  // namespace qx::hastrel
