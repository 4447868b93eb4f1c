// The records that cross the library boundary: layouts, golden bytes and
// what each field is filled from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <vector>

#include "src/Varrowin/Varrowin/Varrowin.h"
#include "src/Varrowin/platform/es_message.h"
#include "src/Varrowin/testing/fake_volumes.h"

namespace tavro::varrowin {
namespace {

using es::FileSpec;
using es::Message;
using es::ProcessSpec;

// Compares with a golden file; VARROWIN_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const void* data, size_t size) {
  std::string path = std::string(VARROWIN_TESTDATA) + "/" + name;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Update mode writes first and then falls through to the normal comparison, so the new file is
  // read back and checked too.
  if (getenv("VARROWIN_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the file is opened again below.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(in) << path;
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Sizes must agree before the loop, which indexes both buffers up to size.
  ASSERT_EQ(want.size(), size) << name;
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(want[i], bytes[i]) << name << " byte " << i;
}

// Makes a fake pointer with a fixed value, because real addresses change between runs and would
// spoil the golden bytes. The result must never be dereferenced.
const char* Marker(uintptr_t v) { return reinterpret_cast<const char*>(v); }

TEST(CriticalRecordsTest, MissedRecordGolden) {
  EktUmMissedCriticalEvt r;
  // Clears any padding as well, since the comparison covers every byte of the record.
  memset(&r, 0, sizeof(r));
  r.missed[33] = 3;
  r.missed[0] = 1;
  // Four different bytes, so a change of byte order would show in the file.
  r.missed[127] = 0x01020304;
  static_assert(sizeof(r) == 516);
  ExpectGolden("missed_critical.bin", &r, sizeof(r));
}

TEST(CriticalRecordsTest, DeadlineRecordGoldenPerEventKind) {
  EktUmEvent open;
  memset(&open, 0, sizeof(open));
  open.hdr.event_id = 1;
  open.hdr.auth = 1;
  open.hdr.audit_uid = 501;
  open.hdr.egid = 20;
  open.hdr.ruid = 502;
  open.hdr.rgid = 21;
  open.hdr.pid = 4242;
  open.hdr.ppid = 1;
  open.hdr.path = Marker(0x1111111111111111);
  open.hdr.inode = 0xABCDEF;
  open.hdr.device = 0x1000004;
  open.u.open.path = Marker(0x2222222222222222);
  open.u.open.fflag = FREAD | FWRITE;
  // The second argument ends up in deadline_span and the third in budget_ms, as the last case of
  // this test spells out.
  EktUmDeadlineCriticalEvt c = BuildDeadlineCritical(open, 10'000'000'000ull, 9500);
  static_assert(sizeof(c) == 144);
  ExpectGolden("deadline_critical_open.bin", &c, sizeof(c));

  EktUmEvent sig;
  memset(&sig, 0, sizeof(sig));
  // Keeps the same acting process, so apart from the times only the event id and the body differ
  // from the open case.
  sig.hdr = open.hdr;
  sig.hdr.event_id = 13;
  sig.u.signal.pid = 77;
  sig.u.signal.ppid = 1;
  sig.u.signal.path = Marker(0x3333333333333333);
  sig.u.signal.inode = 99;
  sig.u.signal.device = 5;
  sig.u.signal.sig = 9;
  c = BuildDeadlineCritical(sig, 5'000'000'000ull, 4500);
  ExpectGolden("deadline_critical_signal.bin", &c, sizeof(c));

  // Ids without a process block carry kind, id and the two times only.
  EktUmEvent setmode = open;
  // The copied header and open body stay filled in, so the zeros expected below prove that they
  // are left out rather than merely empty.
  setmode.hdr.event_id = 5;
  c = BuildDeadlineCritical(setmode, 7, 8);
  EktUmDeadlineCriticalEvt want;
  memset(&want, 0, sizeof(want));
  want.kind = 1;
  want.event_id = 5;
  want.deadline_span = 7;
  want.budget_ms = 8;
  EXPECT_EQ(memcmp(&c, &want, sizeof(c)), 0);
}

// Gives each test two fake volumes, device 5 at /data and device 6 at /net, and turns messages
// into records through _CreateUmEvent(). The device number in a file or process spec selects the
// volume: the tests expect volume_kind 1 for device 5 and 4 for device 6.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = std::make_shared<FakeVolumes>();
    volumes_->Add({5, "/data", FakeVolumes::Uuid(0xA1)});
    volumes_->Add({6, "/net", FakeVolumes::Uuid(0xB2), false});
    es::SetVolumeSource(volumes_);
  }
  // The source is set outside the fixture, so it has to be taken back or it would outlast the
  // test.
  void TearDown() override { es::SetVolumeSource(nullptr); }
  // The pipeline record owns strings the event points to: it stays put.
  std::unique_ptr<EktUmEvent> Build(Message& m, EsEventEx* out = nullptr) {
    // Without an out argument the event is kept in a deque, whose growth at the end leaves
    // references to earlier elements valid. A vector could move them.
    EsEventEx& ev = out != nullptr ? *out : kept_.emplace_back();
    // Only a pointer is stored, and the record can point into the message too, so m must outlive
    // both.
    ev.message = &m.msg();
    return um_._CreateUmEvent(ev);
  }
  std::shared_ptr<FakeVolumes> volumes_;
  EndpointSecurityUm um_;
  std::deque<EsEventEx> kept_;
};

TEST_F(RecordTest, OpenRecordGolden) {
  auto m = es::MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/data/report.pdf", 0100644, 0x1234, 5, 4096}, FREAD,
                        ProcessSpec{.pid = 321, .original_ppid = 1, .exe_inode = 0x55, .exe_dev = 5});
  EsEventEx ev;
  auto r = Build(*m, &ev);
  ASSERT_TRUE(r);
  // Compares addresses, not text: the open record borrows both paths from the message instead of
  // copying them.
  EXPECT_EQ(r->u.open.path, m->msg().event.open.file->path.data);
  EXPECT_EQ(r->hdr.path, m->msg().process->executable->path.data);
  // Endpoint Security answers an AUTH open with a set of flags rather than allow or deny, so the
  // event also carries the requested ones.
  EXPECT_TRUE(ev.answer_with_flags);
  EXPECT_TRUE(ev.cacheable);
  EXPECT_EQ(ev.open_flags, FREAD);
  // With the real pointers checked above, fixed markers replace them to make the bytes repeatable.
  r->hdr.path = Marker(0x1111111111111111);
  r->u.open.path = Marker(0x2222222222222222);
  ExpectGolden("event_open.bin", r.get(), 112);
}

TEST_F(RecordTest, BodiesByEventId) {
  // Exec: header is the new image, arguments joined with single blanks.
  auto exec = es::MakeExec(ES_ACTION_TYPE_AUTH, ProcessSpec{.pid = 10, .executable = "/data/bin/ls", .exe_inode = 7, .exe_dev = 5},
                           {"ls", "-l", "/tmp"}, ProcessSpec{.pid = 10, .original_ppid = 3});
  auto r = Build(*exec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.event_id, 11u);
  EXPECT_STREQ(r->hdr.path, "/data/bin/ls");
  EXPECT_EQ(r->u.exec.argc, 3u);
  EXPECT_STREQ(r->u.exec.args, "ls -l /tmp");
  EXPECT_EQ(r->u.exec.one, 1);
  EXPECT_EQ(r->u.exec.volume_kind, 1u);
  auto noargs = es::MakeExec(ES_ACTION_TYPE_NOTIFY, ProcessSpec{.executable = "/x", .exe_truncated = true}, {});
  // Assigning to r frees the previous record, so nothing taken from it may be used after this.
  r = Build(*noargs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.auth, 0);
  // An empty argument list gives an empty string, not a null pointer.
  EXPECT_STREQ(r->u.exec.args, "");
  EXPECT_STREQ(r->hdr.path, "/x");  // exec keeps a copy even when truncated
  EXPECT_EQ(r->u.exec.volume_kind, 0u);

  // A truncated executable path of the acting process gives NULL.
  auto open = es::MakeOpen(ES_ACTION_TYPE_NOTIFY, FileSpec{"/net/f", 0120777, 1, 6, 1}, FREAD,
                           ProcessSpec{.exe_truncated = true});
  r = Build(*open);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.path, nullptr);
  // Mode 0120777 is a symbolic link, which is reported as file type 5.
  EXPECT_EQ(r->u.open.file_type, 5u);
  EXPECT_EQ(r->u.open.volume_kind, 4u);

  // Rename onto an existing file and to a new path.
  auto rename = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_RENAME, ES_ACTION_TYPE_AUTH);
  rename->msg().event.rename.source = rename->File(FileSpec{"/data/a", 0100644, 1, 5, 10});
  rename->msg().event.rename.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
  rename->msg().event.rename.destination.existing_file = rename->File(FileSpec{"/data/b", 0100644, 2, 5, 20});
  r = Build(*rename);
  ASSERT_TRUE(r);
  // For an existing target, dest is the full path of that file and name stays null. For a new
  // path, dest is the directory and name the last component.
  EXPECT_EQ(r->u.rename.dest_exists, 1);
  EXPECT_EQ(r->u.rename.name, nullptr);
  EXPECT_STREQ(r->u.rename.dest, "/data/b");
  EXPECT_EQ(r->u.rename.dest_size, 20u);
  EXPECT_EQ(r->u.rename.src_size, 10u);
  // The destination is a union, so the checks on existing_file have to be finished before new_path
  // is written over it.
  rename->msg().event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
  rename->msg().event.rename.destination.new_path.dir = rename->File(FileSpec{"/data/d", 040755, 3, 5, 0});
  rename->msg().event.rename.destination.new_path.filename = rename->Str("new");
  r = Build(*rename);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u.rename.dest_exists, 0);
  EXPECT_STREQ(r->u.rename.dest, "/data/d");
  EXPECT_STREQ(r->u.rename.name, "new");

  // Signal: target and signal number.
  auto sig = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_SIGNAL, ES_ACTION_TYPE_AUTH);
  sig->msg().event.signal.sig = 15;
  sig->msg().event.signal.target = sig->Process(ProcessSpec{.pid = 88, .original_ppid = 4, .executable = "/t"});
  r = Build(*sig);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u.signal.pid, 88u);
  // The target's original_ppid of 4 comes out as ppid.
  EXPECT_EQ(r->u.signal.ppid, 4u);
  EXPECT_EQ(r->u.signal.sig, 15u);

  // Fork: child's pid, forking process as parent, no inode.
  auto fork = std::make_unique<Message>(ES_EVENT_TYPE_NOTIFY_FORK, ES_ACTION_TYPE_NOTIFY,
                                        ProcessSpec{.pid = 50, .exe_inode = 9, .exe_dev = 5});
  fork->msg().event.fork.child = fork->Process(ProcessSpec{.pid = 51});
  r = Build(*fork);
  ASSERT_TRUE(r);
  // The message's own process is the forking one, pid 50, so it moves to ppid and the child's 51
  // becomes the header's pid.
  EXPECT_EQ(r->hdr.pid, 51u);
  EXPECT_EQ(r->hdr.ppid, 50u);
  // Zero although the forking process was given inode 9, so that value is not carried over to the
  // child.
  EXPECT_EQ(r->hdr.inode, 0u);

  // Mount and exit.
  auto mount = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_MOUNT, ES_ACTION_TYPE_AUTH);
  mount->msg().event.mount.statfs = mount->Statfs("apfs", "/Volumes/X", "/dev/disk4", 0x77, 0x1000, 0x1A);
  r = Build(*mount);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->u.mount.mntonname, "/Volumes/X");
  EXPECT_EQ(r->u.mount.fsid, 0x77u);
  EXPECT_EQ(r->u.mount.type, 0x1Au);
  auto exit = std::make_unique<Message>(ES_EVENT_TYPE_NOTIFY_EXIT, ES_ACTION_TYPE_NOTIFY);
  // The status is passed on undecoded: 256 is the wait status of a process that exited with code
  // 1.
  exit->msg().event.exit.stat = 256;
  r = Build(*exit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u.exit.status, 256u);

  // Types without a record.
  auto map = std::make_unique<Message>(ES_EVENT_TYPE_AUTH_MMAP, ES_ACTION_TYPE_AUTH);
  // The result is a null pointer, not an empty record, so callers have to test it.
  EXPECT_FALSE(Build(*map));
  auto unmount = std::make_unique<Message>(ES_EVENT_TYPE_NOTIFY_UNMOUNT, ES_ACTION_TYPE_NOTIFY);
  EXPECT_FALSE(Build(*unmount));
}

}  // namespace
}  // namespace tavro::varrowin
