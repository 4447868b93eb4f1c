/*
 * Drives the driver's kauth listeners and user-client methods through DriverHarness and checks the
 * queued records, the answer the accessing thread gets, return codes and log lines. A typical test
 * opens a session, injects an access or file operation, takes the record off the queue, sends a
 * verdict and then looks at the answer. Perform blocks the calling thread until that answer is
 * there, so it needs a running responder or an access that is not waited for. PerformAsync leaves
 * the test thread free to read the record and answer it by hand. Harnesses are local to a test or
 * table row, so cache, counters and log start afresh.
 */
#include "Kernel/IOKitQXAv/IOKitQXAv.h"

#include <gtest/gtest.h>

#include <string>

#include "Kernel/IOKitQXAv/testing/driver_harness.h"
#include "Kernel/kpi/crc32.h"
#include "Kernel/kpi/disk_image.h"
#include "Kernel/kpi/kauth.h"

namespace {

using namespace qxav_testing;
using kpi::sim::InjectRequest;

// One word carries both the protocol version in its low bits and the option flags above them. To
// test another version, start from that number, as in 36u | kOptionExtAttributes, and do not OR it
// onto this constant.
constexpr uint32_t kDefaultOptions = kLibraryProtocolVersion | kOptionNetworkImage | kOptionFileIdCache;

// ---- listener decisions ----

struct DecisionCase {
  const char* name;
  // Edits a ready-made request for "/data/file", so a row states just what differs from an
  // ordinary read by process "reader".
  std::function<void(InjectRequest*)> change;
  uint32_t options;
  int expect_records;    // queued records the client reads
  // A zero here accepts whatever flags the record has; such rows check the number of records and
  // the answer.
  uint64_t expect_flags;  // flags of the first record (all of these bits)
  // DEFER in every row: the responder always says clean, and an access the client is not asked
  // about is let through as well.
  int expect_answer;
};

// Shows which accesses are worth a record. The filters seen here are the vnode type, the action
// bits, the file size, the path, the calling process and the options of the session; an access
// stopped by one of them must still be answered DEFER.
TEST(ListenerDecisions, Table) {
  // 6 + 1100 = 1106 characters, too long for the driver's path buffer. The row that uses it
  // expects the access to be allowed without a record.
  const std::string long_path = "/data/" + std::string(1100, 'x');
  // Actions are kauth vnode bits: 0x2 read data, 0x4 write data, 0x8 execute, 0x10 delete, 0x20
  // append, 0x100 write attributes, 0x200 and 0x400 read and write extended attributes. The top
  // bit marks a mere access check, so 0x80000002 asks whether a read would be allowed and gives no
  // record.
  const DecisionCase cases[] = {
      {"read of a regular file", [](InjectRequest*) {}, kDefaultOptions, 1, 0, kpi::KAUTH_RESULT_DEFER},
      {"access check only", [](InjectRequest* r) { r->action = 0x80000002u; }, kDefaultOptions, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"folder", [](InjectRequest* r) { r->vnode_type = kpi::VDIR; }, kDefaultOptions, 0, 0, kpi::KAUTH_RESULT_DEFER},
      {"device", [](InjectRequest* r) { r->vnode_type = kpi::VCHR; }, kDefaultOptions, 0, 0, kpi::KAUTH_RESULT_DEFER},
      {"socket", [](InjectRequest* r) { r->vnode_type = kpi::VSOCK; }, kDefaultOptions, 0, 0, kpi::KAUTH_RESULT_DEFER},
      {"symbolic link", [](InjectRequest* r) { r->vnode_type = kpi::VLNK; }, kDefaultOptions, 1, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"write attributes alone", [](InjectRequest* r) { r->action = 0x100; }, kDefaultOptions, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"delete never reaches the client", [](InjectRequest* r) { r->action = 0x10; }, kDefaultOptions, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"write", [](InjectRequest* r) { r->action = 0x4; }, kDefaultOptions, 1, kFlagWrite, kpi::KAUTH_RESULT_DEFER},
      {"append", [](InjectRequest* r) { r->action = 0x20; }, kDefaultOptions, 1, kFlagWrite, kpi::KAUTH_RESULT_DEFER},
      {"execute is reported, not waited for", [](InjectRequest* r) { r->action = 0x8; }, kDefaultOptions, 1,
       kFlagNoWait | kFlagNoReply, kpi::KAUTH_RESULT_DEFER},
      {"xattr read with the option", [](InjectRequest* r) { r->action = 0x200; },
       kDefaultOptions | kOptionExtAttributes, 1, 0, kpi::KAUTH_RESULT_DEFER},
      {"xattr read without the option", [](InjectRequest* r) { r->action = 0x200; }, kDefaultOptions, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"xattr read with protocol 36", [](InjectRequest* r) { r->action = 0x200; }, 36u | kOptionExtAttributes, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"xattr write sets the write flag", [](InjectRequest* r) { r->action = 0x400; },
       kDefaultOptions | kOptionExtAttributes, 1, kFlagWrite, kpi::KAUTH_RESULT_DEFER},
      {"empty file", [](InjectRequest* r) { r->data_size = 0; }, kDefaultOptions, 0, 0, kpi::KAUTH_RESULT_DEFER},
      {"total size zero", [](InjectRequest* r) { r->total_size = 0; }, kDefaultOptions, 1, kFlagTotalSizeZero,
       kpi::KAUTH_RESULT_DEFER},
      {"network mount", [](InjectRequest* r) { r->mount_kind = kpi::sim::kMountNetwork; }, kDefaultOptions, 1,
       kFlagNotLocal, kpi::KAUTH_RESULT_DEFER},
      {"no mount", [](InjectRequest* r) { r->mount_kind = kpi::sim::kMountNone; }, kDefaultOptions, 1, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"system vnode", [](InjectRequest* r) { r->is_system = 1; }, kDefaultOptions, 0, 0, kpi::KAUTH_RESULT_DEFER},
      {"attribute read fails", [](InjectRequest* r) { r->getattr_error = 5; }, kDefaultOptions, 1, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"path longer than the buffer",
       [&](InjectRequest* r) { std::snprintf(r->path, sizeof(r->path), "%s", long_path.c_str()); }, kDefaultOptions,
       0, 0, kpi::KAUTH_RESULT_DEFER},
      {"default skip path matches as a prefix",
       [](InjectRequest* r) { std::strcpy(r->path, "/private/var/log/windowserver.log.1"); }, kDefaultOptions, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
      {"the client's own access", [](InjectRequest* r) { r->pid = 1000; }, kDefaultOptions, 0, 0,
       kpi::KAUTH_RESULT_DEFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, because most rows use the same path: a clean verdict cached by
    // one row could otherwise answer the next one without a record.
    DriverHarness h;
    ASSERT_EQ(h.Open(c.options), kpi::kIOReturnSuccess);
    // Must run before Perform, which blocks this thread; without a responder a waiting access
    // would end in its time-out.
    h.StartResponder([](const VnodeWatcherData_3_&) { return kVerdictClean; });
    InjectRequest r = Access("/data/file");
    c.change(&r);
    EXPECT_EQ(DriverHarness::Perform(r), c.expect_answer);
    // Perform may return before the responder has read the record, since an execute is queued
    // without waiting for a verdict. The count is therefore waited for first.
    if (c.expect_records > 0) {
      ASSERT_TRUE(h.WaitSeen(static_cast<size_t>(c.expect_records)));
    }
    // Leaves time for a record too many to turn up. Without the pause, a row that expects none
    // could pass simply because it looked too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.StopResponder();
    auto seen = h.Seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.expect_records));
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].record.flags & c.expect_flags, c.expect_flags);
      EXPECT_EQ(seen[0].record.pid, static_cast<uint32_t>(r.pid));
      EXPECT_EQ(seen[0].record.uid, 501u);
      EXPECT_STREQ(seen[0].record.proc_name, "reader");
    }
  }
}

// Reads the record by hand, so the access has to run on another thread and stays pending until the
// verdict is sent.
TEST(ListenerDecisions, RecordCarriesWhatTheKernelKnows) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto f = DriverHarness::PerformAsync(Access("/data/report.doc"));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  EXPECT_EQ(rec.magic, kMagic);
  EXPECT_EQ(rec.version, 3u);
  // In a fresh driver, request ids start at 0 and sequence numbers at 1. Both go on counting
  // across sessions, which a later test checks.
  EXPECT_EQ(rec.request_id, 0u);
  EXPECT_EQ(rec.sequence, 1u);
  EXPECT_EQ(rec.action, 0x2u);
  EXPECT_EQ(rec.vnode_type, 1);
  EXPECT_EQ(rec.data_size, 100u);
  // The length includes the terminating zero, the checksum does not: "/data/report.doc" has 16
  // characters, so path_length is 17 while the CRC runs over 16 bytes. The checksum also matters
  // on the way back, as a verdict with a different one does not find its request.
  EXPECT_EQ(rec.path_length, std::strlen("/data/report.doc") + 1);
  EXPECT_STREQ(rec.path, "/data/report.doc");
  EXPECT_EQ(rec.path_crc32, kpi::crc32(0, "/data/report.doc", std::strlen("/data/report.doc")));
  ASSERT_EQ(h.Answer(rec, kVerdictClean), kpi::kIOReturnSuccess);
  EXPECT_EQ(f.get(), kpi::KAUTH_RESULT_DEFER);
}

struct VerdictCase {
  uint32_t verdict;
  int answer;
};

// Both deny verdicts refuse the access, and a verdict of none lets it through. The last row sets a
// clean and a deny bit together: the deny bit wins.
TEST(ListenerDecisions, VerdictsAllowOrDeny) {
  const VerdictCase cases[] = {{kVerdictClean, kpi::KAUTH_RESULT_DEFER},
                               {kVerdictInfected, kpi::KAUTH_RESULT_DENY},
                               {kVerdictNone, kpi::KAUTH_RESULT_DEFER},
                               {kVerdictAllowNoCache, kpi::KAUTH_RESULT_DEFER},
                               {kVerdictDenyNoCache, kpi::KAUTH_RESULT_DENY},
                               {kVerdictClean | kVerdictDenyNoCache, kpi::KAUTH_RESULT_DENY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    DriverHarness h;
    ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
    auto f = DriverHarness::PerformAsync(Access("/data/v"));
    VnodeWatcherData_3_ rec;
    ASSERT_TRUE(h.NextRecord(&rec));
    ASSERT_EQ(h.Answer(rec, c.verdict), kpi::kIOReturnSuccess);
    EXPECT_EQ(f.get(), c.answer);
  }
}

// The file's own mount looks like a local block device. The driver has to follow it to the image
// behind it: /dev/loop7 leads to backing_file in sysfs, that names /net/share/image.dmg, and
// /net/share is mounted from a server.
TEST(ListenerDecisions, DiskImageOnNetworkMount) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qxav-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root = dir;
  ASSERT_EQ(system(("mkdir -p " + root + "/block/loop7/loop && echo /net/share/image.dmg > " + root +
                    "/block/loop7/loop/backing_file")
                       .c_str()),
            0);
  // The sysfs root and the mount table are process-wide. They are set before the session opens and
  // put back at the end, so that later tests see the usual ones.
  kpi::SetSysfsRoot(root);
  kpi::FakeMountTable mounts;
  mounts.Add("/", "/dev/sda1", true);
  mounts.Add("/net/share", "server:/share", false);
  kpi::SetMountTable(&mounts);
  {
    // The inner block ends the harness, and with it the driver, while the mount table it may
    // consult is still in place.
    DriverHarness h;
    ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
    h.StartResponder([](const VnodeWatcherData_3_&) { return kVerdictClean; });
    InjectRequest r = Access("/Volumes/image/file");
    std::strcpy(r.mount_on, "/Volumes/image");
    std::strcpy(r.mount_from, "/dev/loop7");
    r.fs_id = 99;
    EXPECT_EQ(DriverHarness::Perform(r), kpi::KAUTH_RESULT_DEFER);
    InjectRequest local = Access("/data/file");
    EXPECT_EQ(DriverHarness::Perform(local), kpi::KAUTH_RESULT_DEFER);
    // Two records must be there before seen[0] and seen[1] are read. The requests ran one after
    // the other, so the image file comes first and the local file second.
    ASSERT_TRUE(h.WaitSeen(2));
    h.StopResponder();
    auto seen = h.Seen();
    EXPECT_EQ(seen[0].record.flags & kFlagNetworkDiskImage, kFlagNetworkDiskImage);
    EXPECT_EQ(seen[1].record.flags & kFlagNetworkDiskImage, 0u);
  }
  // The table lives on this function's stack, so the global pointer to it has to be cleared before
  // the function returns.
  kpi::SetMountTable(nullptr);
  kpi::SetSysfsRoot("/sys");
  system(("rm -rf " + root).c_str());
}

// ---- file operations ----

TEST(FileOperations, PassesAndFlags) {
  // Of the operations below, three records are expected in the end: both halves of the exchange
  // and the modified close. The operations in between run one by one on this thread, which fixes
  // the order of the records.
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  h.StartResponder([](const VnodeWatcherData_3_&) { return kVerdictClean; });
  // A rename gives two records that never reach the client; a plain close none.
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_RENAME, "/data/old", "/data/new"));
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_CLOSE, "/data/c"));
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_OPEN, "/data/o"));
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_DELETE, "/data/d"));
  // Missing arguments are ignored.
  EXPECT_EQ(com_Quovane_iokit_av::fileop_authorize_callback(nullptr, h.uc, kpi::KAUTH_FILEOP_CLOSE, 0, 0, 2, 0),
            kpi::KAUTH_RESULT_DEFER);
  // An exchange gives two waiting records, first of a pair then the second.
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_EXCHANGE, "/data/a", "/data/b"));
  // A modified close waits too.
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_CLOSE, "/data/m", "", true));
  ASSERT_TRUE(h.WaitSeen(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.StopResponder();
  auto seen = h.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_STREQ(seen[0].record.path, "/data/a");
  // Compared as a whole, so that the pair flag is seen on the first path and absent on the second.
  // The client can tell from it that another record of the same exchange follows.
  EXPECT_EQ(seen[0].record.flags, kFlagFileOp | kFlagModified | kFlagFirstOfPair);
  EXPECT_EQ(seen[0].record.action, kFileOpExchange);
  // File-operation records carry -1 where an access record has its vnode type.
  EXPECT_EQ(seen[0].record.vnode_type, -1);
  EXPECT_STREQ(seen[1].record.path, "/data/b");
  EXPECT_EQ(seen[1].record.flags, kFlagFileOp | kFlagModified);
  EXPECT_STREQ(seen[2].record.path, "/data/m");
  EXPECT_EQ(seen[2].record.flags & (kFlagFileOp | kFlagModified), kFlagFileOp | kFlagModified);
  EXPECT_EQ(seen[2].record.action, kFileOpClose);
}

// ---- process exclusions and children ----

struct ChildCase {
  const char* name;
  uint32_t options;
  // Puts process 3000, the parent, on the exclusion list. This alone changes nothing for the
  // child; a child option must be set too.
  bool parent_excluded;
  bool notify_only;  // the process itself by string command
  int records;
  // Compared with the no-wait and no-reply bits alone; other flags in the record are not looked
  // at.
  uint64_t flags;
};

// Process 3001 does the reading and 3000 is its parent. An excluded parent either silences the
// child or turns it into a notify-only process, depending on the option. The last row has both
// reasons at once: exclusion wins, so there is no record at all.
TEST(ProcessExclusions, ParentsAndNotifyOnly) {
  const ChildCase cases[] = {
      {"neither, no child options", kDefaultOptions, true, false, 1, 0},
      {"parent excluded, exclude children", kDefaultOptions | kOptionExcludeChildren, true, false, 0, 0},
      {"parent excluded, children notify-only", kDefaultOptions | kOptionChildrenNotifyOnly, true, false, 1,
       kFlagNoWait | kFlagNoReply},
      {"parent not excluded, child options", kDefaultOptions | kOptionExcludeChildren, false, false, 1, 0},
      {"notify-only process", kDefaultOptions, false, true, 1, kFlagNoWait | kFlagNoReply},
      {"notify-only process, parent excluded, exclude children", kDefaultOptions | kOptionExcludeChildren, true, true,
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHarness h;
    // Entries are pid, parent pid, user id and name. They must exist before the calls below,
    // because excluding an unknown pid is a bad argument, and a string command wants a superuser
    // process whose name matches.
    h.procs.Add({3000, 1, 0, "parentd"});
    h.procs.Add({3001, 3000, 0, "childd"});
    ASSERT_EQ(h.Open(c.options), kpi::kIOReturnSuccess);
    if (c.parent_excluded) {
      ASSERT_EQ(h.Option(kOptExcludePid, 3000), kpi::kIOReturnSuccess);
    }
    if (c.notify_only) {
      // The string command has a fixed size of 1044 bytes; one byte less is refused.
      uint8_t cmd[1044];
      proto::EncodeStrCommand(kStrNotifyOnly, 3001, "/usr/sbin/childd", cmd);
      ASSERT_EQ(h.Call(kSelectorStrCommand, {}, cmd, sizeof(cmd)), kpi::kIOReturnSuccess);
    }
    h.StartResponder([](const VnodeWatcherData_3_&) { return kVerdictClean; });
    InjectRequest r = Access("/data/c", 0x2, 3001);
    // The request brings its own parent pid, which has to agree with the process table above for
    // the parent rule to be tested.
    r.ppid = 3000;
    EXPECT_EQ(DriverHarness::Perform(r), kpi::KAUTH_RESULT_DEFER);
    if (c.records) {
      ASSERT_TRUE(h.WaitSeen(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.StopResponder();
    auto seen = h.Seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.records));
    if (c.records) {
      EXPECT_EQ(seen[0].record.flags & (kFlagNoWait | kFlagNoReply), c.flags);
    }
  }
}

// Excludes, includes and clears by pid, and checks the effect with an access by the same process.
// Taking out a pid that is not listed succeeds, while negative pids are refused in both
// directions.
TEST(ProcessExclusions, ListByOptionSubCodes) {
  DriverHarness h;
  h.procs.Add({4000, 1, 501, "tool"});
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.Option(kOptExcludePid, 4000), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.Option(kOptExcludePid, 4999), kpi::kIOReturnBadArgument);  // no such process
  EXPECT_EQ(h.Option(kOptExcludePid, -1), kpi::kIOReturnBadArgument);
  // No responder is running, so this call comes back at once only because process 4000 is
  // excluded. The empty queue confirms that nobody was asked.
  EXPECT_EQ(DriverHarness::Perform(Access("/data/x", 0x2, 4000)), kpi::KAUTH_RESULT_DEFER);
  EXPECT_TRUE(h.Drain().empty());
  EXPECT_EQ(h.Option(kOptIncludePid, 4000), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.Option(kOptIncludePid, 4000), kpi::kIOReturnSuccess);  // not in the list any more
  EXPECT_EQ(h.Option(kOptIncludePid, -3), kpi::kIOReturnBadArgument);
  EXPECT_EQ(h.Option(kOptExcludePid, 4000), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.Option(kOptClearPids, 0), kpi::kIOReturnSuccess);
  // With the list cleared, the same process is asked about again. The access now waits for a
  // verdict and must run on its own thread.
  auto f = DriverHarness::PerformAsync(Access("/data/x", 0x2, 4000));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  h.Answer(rec, kVerdictClean);
  EXPECT_EQ(f.get(), kpi::KAUTH_RESULT_DEFER);
}

TEST(ProcessExclusions, StringCommandNeedsSuperuserAndMatchingName) {
  DriverHarness h;
  h.procs.Add({5000, 1, 0, "notifyd"});
  h.procs.Add({5001, 1, 501, "userd"});
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  // The name may be a full path and may differ in case: "/usr/sbin/notifyd" and "NOTIFYD" both
  // match process "notifyd", "syslogd" does not. A wrong name, an ordinary user or a missing
  // process gives a plain error, whereas an unknown command type such as 105 is a bad argument.
  struct Case {
    int32_t type, pid;
    const char* name;
    kpi::IOReturn expect;
  } cases[] = {
      {kStrNotifyOnly, 5000, "syslogd", kpi::kIOReturnError},
      {kStrNotifyOnly, 5001, "userd", kpi::kIOReturnError},  // not superuser
      {kStrNotifyOnly, 5000, "/usr/sbin/notifyd", kpi::kIOReturnSuccess},
      {kStrExclude, 5000, "NOTIFYD", kpi::kIOReturnSuccess},
      {105, 5000, "notifyd", kpi::kIOReturnBadArgument},
      {kStrExclude, 5999, "ghost", kpi::kIOReturnError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t cmd[1044];
    proto::EncodeStrCommand(c.type, c.pid, c.name, cmd);
    EXPECT_EQ(h.Call(kSelectorStrCommand, {}, cmd, sizeof(cmd)), c.expect);
  }
}

// ---- in-flight table, time-outs and sessions ----

TEST(InFlight, IdenticalReadsShareOneRecordAndOneVerdict) {
  // The second reader must arrive while the first still waits. It then joins that request, gets no
  // record of its own and shares the verdict.
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto a = DriverHarness::PerformAsync(Access("/data/lib.dylib"));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  auto b = DriverHarness::PerformAsync(Access("/data/lib.dylib"));
  // Gives the second thread time to reach the listener. If it came after the verdict, the cache
  // could answer it and the test would no longer show joining.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(h.Drain().empty());
  ASSERT_EQ(h.Answer(rec, kVerdictInfected), kpi::kIOReturnSuccess);
  EXPECT_EQ(a.get(), kpi::KAUTH_RESULT_DENY);
  EXPECT_EQ(b.get(), kpi::KAUTH_RESULT_DENY);
}

TEST(InFlight, WriteMarksPendingReadSoLaterAccessesGetTheirOwn) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto read = DriverHarness::PerformAsync(Access("/data/doc"));
  VnodeWatcherData_3_ first;
  ASSERT_TRUE(h.NextRecord(&first));
  // The write shares the pending request but marks it as written, as the verdict to come may
  // describe the old contents. The third access therefore may not join and gets a new request id.
  auto write = DriverHarness::PerformAsync(Access("/data/doc", 0x4));  // joins, marks written
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(h.Drain().empty());
  auto third = DriverHarness::PerformAsync(Access("/data/doc"));
  VnodeWatcherData_3_ own;
  ASSERT_TRUE(h.NextRecord(&own));
  EXPECT_NE(own.request_id, first.request_id);
  // Two verdicts for three waiters: the first releases the read and the write that joined it, the
  // second releases the later read.
  h.Answer(first, kVerdictClean);
  h.Answer(own, kVerdictClean);
  EXPECT_EQ(read.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(write.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(third.get(), kpi::KAUTH_RESULT_DEFER);
}

TEST(InFlight, VerdictForUnknownOrAnsweredIdSucceedsWithWarning) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto f = DriverHarness::PerformAsync(Access("/data/w"));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  EXPECT_EQ(h.Answer(rec, kVerdictClean), kpi::kIOReturnSuccess);
  f.get();
  // The request was removed when its verdict came, so this one finds nothing. That is success for
  // the client, with a warning in the log.
  EXPECT_EQ(h.Answer(rec, kVerdictClean), kpi::kIOReturnSuccess);
  VnodeWatcherData_3_ wrong = rec;
  wrong.path_crc32 ^= 1;  // other bucket
  EXPECT_EQ(h.Answer(wrong, kVerdictClean), kpi::kIOReturnSuccess);
  // One warning for the repeated verdict and one for the changed checksum; the first verdict found
  // its request. The value tried next, 0x100000, is bit 20, the first one above the 20 that count
  // as a verdict.
  EXPECT_EQ(h.log.Count("[qxiokit_uc] [warning] SetAndRemove_(0): not found("), 2);
  // A verdict without any of the low 20 bits is refused.
  EXPECT_EQ(h.Answer(rec, 0x100000), kpi::kIOReturnBadArgument);
}

// Nobody answers, so the waiting accesses are let through by their time-outs, and the fifth one
// makes the driver end the session.
TEST(InFlight, TimeoutsAllowAndTooManyRestartTheSession) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  // Five different files time out together (11 kernel seconds each).
  std::vector<std::future<int>> waits;
  // Five different paths, since equal ones would join one request and count as a single time-out.
  for (int i = 0; i < 5; ++i) waits.push_back(DriverHarness::PerformAsync(Access("/data/t" + std::to_string(i))));
  for (auto& w : waits) EXPECT_EQ(w.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(h.log.Count("): timeout\n"), 5);
  EXPECT_EQ(h.log.Count("too many timeouts"), 1);
  // The kernel closes the session itself and tells the client.
  bool restart = false;
  std::vector<uint8_t> e;
  // The five unanswered access records are still in the queue ahead of the restart message, so
  // entries are skipped until it turns up or nothing arrives for two seconds.
  while (h.Next(&e, std::chrono::milliseconds(2000))) {
    auto p = proto::ParseQueueEntry(e.data(), e.size());
    if (p.kind == proto::EntryKind::kControl && p.control == kControlRestart) {
      restart = true;
      break;
    }
  }
  EXPECT_TRUE(restart);
  // With the listener gone, the access below returns without a responder and leaves the queue
  // empty.
  EXPECT_EQ(kpi::KauthListenerCount(kpi::KAUTH_SCOPE_VNODE), 0);
  // Without a session nothing is asked.
  EXPECT_EQ(DriverHarness::Perform(Access("/data/after")), kpi::KAUTH_RESULT_DEFER);
  EXPECT_TRUE(h.Drain().empty());
  // The client opens again on the same connection.
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto f = DriverHarness::PerformAsync(Access("/data/again"));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  h.Answer(rec, kVerdictClean);
  EXPECT_EQ(f.get(), kpi::KAUTH_RESULT_DEFER);
}

TEST(InFlight, NoTimeoutLimitWhenMaximumIsZero) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  // Zero switches the limit off; a negative number is refused and leaves that setting as it is.
  ASSERT_EQ(h.Option(kOptMaxTimeouts, 0), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.Option(kOptMaxTimeouts, -1), kpi::kIOReturnBadArgument);
  std::vector<std::future<int>> waits;
  // Six, one more than the five that end a session in the test above.
  for (int i = 0; i < 6; ++i) waits.push_back(DriverHarness::PerformAsync(Access("/data/n" + std::to_string(i))));
  for (auto& w : waits) EXPECT_EQ(w.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(h.log.Count("too many timeouts"), 0);
  // The listener is still installed, so the session has survived.
  EXPECT_EQ(kpi::KauthListenerCount(kpi::KAUTH_SCOPE_VNODE), 1);
}

TEST(InFlight, CloseAnswersEveryWaiter) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto a = DriverHarness::PerformAsync(Access("/data/c1"));
  auto b = DriverHarness::PerformAsync(Access("/data/c2"));
  VnodeWatcherData_3_ rec;
  // Both records are read just to be sure that both requests are waiting before the close. Their
  // contents do not matter.
  ASSERT_TRUE(h.NextRecord(&rec));
  ASSERT_TRUE(h.NextRecord(&rec));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Close(), kpi::kIOReturnSuccess);
  EXPECT_EQ(a.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(b.get(), kpi::KAUTH_RESULT_DEFER);
  // Together with the absence of a time-out in the log, this shows that the close itself released
  // the waiters.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(h.log.Count("timeout"), 0);
  EXPECT_EQ(h.Close(), kpi::kIOReturnNotAttached);
}

TEST(InFlight, ClientThatDiesReleasesWaitersAndTheKernelGoesOn) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto a = DriverHarness::PerformAsync(Access("/data/d1"));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  // Plays the death of the client process while an access waits. The waiter is released with DEFER
  // and the vnode listener is removed.
  h.Scoped([&] { h.uc->clientDied(); });
  EXPECT_EQ(a.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(kpi::KauthListenerCount(kpi::KAUTH_SCOPE_VNODE), 0);
  // After the final close the user client no longer holds the service.
  EXPECT_EQ(h.Open(), kpi::kIOReturnNotAttached);
  // A new client can take over.
  auto* second = h.NewUserClient(h.client);
  ASSERT_NE(second, nullptr);
  // Called directly because the harness's Open belongs to its first user client. The scalars are
  // the command, 1 for open, the client's pid and the option word. This second user client also
  // has to be closed and released here.
  EXPECT_EQ(h.Call(kSelectorCommand3, {1, 1000, kDefaultOptions}, nullptr, 0, second), kpi::kIOReturnSuccess);
  h.Scoped([&] { second->clientClose(); });
  second->release();
}

// The version given at open decides the record layout: 34 and 37 get version 2, 28 and 33 get
// version 1. Below 29, equal accesses are not joined either.
TEST(InFlight, OlderClientsGetOlderRecordsAndNoJoining) {
  struct Case {
    uint32_t version;
    uint32_t record_version;
    uint32_t entry_header;
  } cases[] = {{48, 3, 96}, {37, 2, 96}, {34, 2, 96}, {33, 1, 64}, {28, 1, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    DriverHarness h;
    ASSERT_EQ(h.Open(c.version), kpi::kIOReturnSuccess);
    auto a = DriverHarness::PerformAsync(Access("/data/old"));
    std::vector<uint8_t> e;
    ASSERT_TRUE(h.Next(&e));
    auto p = proto::ParseQueueEntry(e.data(), e.size());
    ASSERT_EQ(p.kind, proto::EntryKind::kRecord);
    EXPECT_EQ(p.version, c.record_version);
    // An entry is a header, the path and its terminating zero. "/data/old" takes 9 + 1 bytes, so
    // the entry has 106 bytes with a 96-byte header and 74 with a 64-byte one.
    EXPECT_EQ(e.size(), std::strlen("/data/old") + 1 + c.entry_header);
    auto b = DriverHarness::PerformAsync(Access("/data/old"));
    std::vector<uint8_t> e2;
    // The oldest client must get a second record, so the wait for it is generous. For the others
    // 100 ms is enough to see that none comes.
    bool second = h.Next(&e2, std::chrono::milliseconds(c.version < 29 ? 3000 : 100));
    EXPECT_EQ(second, c.version < 29);  // the ordered set never joins
    if (c.version < 29) {
      // A flush by such a client lets every waiter through.
      EXPECT_EQ(h.Option(kOptFlushCache, 0), kpi::kIOReturnSuccess);
    } else {
      // A single verdict is enough here, because the second access joined the first.
      h.Answer(p.record, kVerdictClean);
    }
    EXPECT_EQ(a.get(), kpi::KAUTH_RESULT_DEFER);
    EXPECT_EQ(b.get(), kpi::KAUTH_RESULT_DEFER);
  }
}

TEST(InFlight, FullQueueAllowsAndLogsOncePerEpisode) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  // Executions are queued without waiting; 600 long records overflow the queue.
  std::string base = "/data/" + std::string(1000, 'q');
  // With the 96-byte header, a record takes at least 96 + 1007 + 1 = 1104 bytes, so 600 of them
  // come to more than 660,000 bytes. The number at the end keeps the paths different, and the path
  // still fits the driver's buffer.
  for (int i = 0; i < 600; ++i) {
    InjectRequest r = Access(base + std::to_string(i), 0x8);
    EXPECT_EQ(DriverHarness::Perform(r), kpi::KAUTH_RESULT_DEFER);
  }
  EXPECT_EQ(h.log.Count("IODataQueue full"), 1);
  // A waiting access meets the full queue too and is allowed at once.
  EXPECT_EQ(DriverHarness::Perform(Access("/data/wants-answer")), kpi::KAUTH_RESULT_DEFER);
  // Still the same episode, so no second line. Perform returned without a responder because a
  // request that cannot be queued is not waited for.
  EXPECT_EQ(h.log.Count("IODataQueue full"), 1);
  // Drained, the next overflow is a new episode.
  h.Drain();
  // The log count is cumulative: one line from the first episode and one from this.
  for (int i = 0; i < 600; ++i) DriverHarness::Perform(Access(base + std::to_string(i), 0x8));
  EXPECT_EQ(h.log.Count("IODataQueue full"), 2);
}

// ---- verdict cache through the listener ----

TEST(VerdictCache, RepeatedReadsWritesAndModifiedClose) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  // Atomic because the responder thread reads it while the test changes it between accesses.
  std::atomic<uint32_t> verdict{kVerdictClean};
  h.StartResponder([&](const VnodeWatcherData_3_&) { return verdict.load(); });
  auto records = [&] { return h.Seen().size(); };
  EXPECT_EQ(DriverHarness::Perform(Access("/data/c")), kpi::KAUTH_RESULT_DEFER);
  ASSERT_TRUE(h.WaitSeen(1));
  EXPECT_EQ(DriverHarness::Perform(Access("/data/c")), kpi::KAUTH_RESULT_DEFER);  // from the cache
  EXPECT_EQ(records(), 1u);
  // The cached verdict answers the write itself, so the count stays at 1. The write then makes the
  // entry stale, and the next read brings the second record.
  EXPECT_EQ(DriverHarness::Perform(Access("/data/c", 0x4)), kpi::KAUTH_RESULT_DEFER);  // once more, then stale
  EXPECT_EQ(records(), 1u);
  EXPECT_EQ(DriverHarness::Perform(Access("/data/c")), kpi::KAUTH_RESULT_DEFER);
  ASSERT_TRUE(h.WaitSeen(2));
  // An infected verdict is remembered and denies without asking.
  verdict = kVerdictInfected;
  EXPECT_EQ(DriverHarness::Perform(Access("/data/bad")), kpi::KAUTH_RESULT_DENY);
  ASSERT_TRUE(h.WaitSeen(3));
  EXPECT_EQ(DriverHarness::Perform(Access("/data/bad")), kpi::KAUTH_RESULT_DENY);
  EXPECT_EQ(records(), 3u);
  // A modified close drops the entry and waits for a verdict of its own.
  verdict = kVerdictClean;
  // The file was known as infected. After the modified close its new contents are judged on their
  // own, and the clean verdict lets the following read through.
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_CLOSE, "/data/bad", "", true));
  ASSERT_TRUE(h.WaitSeen(4));
  EXPECT_EQ(DriverHarness::Perform(Access("/data/bad")), kpi::KAUTH_RESULT_DEFER);
  // A flush empties the cache and it fills again at once.
  EXPECT_EQ(h.Option(kOptFlushCache, 0), kpi::kIOReturnSuccess);
  // Counted afresh, as the test does not fix whether the read just above needed a record. What
  // matters is the difference: one more after the flush, then none.
  size_t before = records();
  DriverHarness::Perform(Access("/data/c"));
  ASSERT_TRUE(h.WaitSeen(before + 1));
  DriverHarness::Perform(Access("/data/c"));
  EXPECT_EQ(records(), before + 1);
  h.StopResponder();
}

// Exclusion must not skip the cache upkeep. If it did, a file rewritten by an excluded process
// would keep its old verdict for all other readers.
TEST(VerdictCache, ExcludedWriterStillMakesTheEntryStale) {
  DriverHarness h;
  h.procs.Add({6000, 1, 0, "writer"});
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  ASSERT_EQ(h.Option(kOptExcludePid, 6000), kpi::kIOReturnSuccess);
  h.StartResponder([](const VnodeWatcherData_3_&) { return kVerdictClean; });
  DriverHarness::Perform(Access("/data/victim"));
  ASSERT_TRUE(h.WaitSeen(1));
  // The excluded process rewrites the file: it is not asked about...
  EXPECT_EQ(DriverHarness::Perform(Access("/data/victim", 0x4, 6000)), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(h.Seen().size(), 1u);
  // ...but the next reader gets the file scanned again.
  DriverHarness::Perform(Access("/data/victim"));
  EXPECT_TRUE(h.WaitSeen(2));
  // Same for a modified close by an excluded process.
  DriverHarness::Perform(Access("/data/victim"));
  // Still two records, so the entry is valid again at this point. This makes the third record
  // below a result of the modified close.
  EXPECT_EQ(h.Seen().size(), 2u);
  DriverHarness::Perform(FileOp(kpi::KAUTH_FILEOP_CLOSE, "/data/victim", "", true, 6000));
  DriverHarness::Perform(Access("/data/victim"));
  EXPECT_TRUE(h.WaitSeen(3));
  h.StopResponder();
}

// ---- user-client methods and bad input ----

TEST(UserClient, MethodsAndBadInput) {
  DriverHarness h;
  // Selectors are given as bare numbers: 667 to 672 are known, 666 and 673 lie just outside. For
  // 667 and 670 the first scalar is the command, with 1 for open, 2 for close and 6 for an option.
  // No row may open a session, as the close row counts on there being none.
  struct Case {
    const char* name;
    uint32_t selector;
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> structure;
    kpi::IOReturn expect;
  } cases[] = {
      {"unknown selector", 673, {}, {}, kpi::kIOReturnUnsupported},
      {"selector below the table", 666, {1, 2}, {}, kpi::kIOReturnUnsupported},
      {"variable string command does nothing", 672, {}, std::vector<uint8_t>(17, 1), kpi::kIOReturnSuccess},
      {"too few scalars", 670, {1, 1000}, {}, kpi::kIOReturnBadArgument},
      {"unknown command", 670, {7, 0, 0}, {}, kpi::kIOReturnBadArgument},
      {"command above 100", 670, {101, 0, 0}, {}, kpi::kIOReturnBadArgument},
      {"option sub-code 0", 670, {6, 0, 0}, {}, kpi::kIOReturnUnsupported},
      {"option sub-code 7", 670, {6, 7, 0}, {}, kpi::kIOReturnUnsupported},
      {"open with another pid", 670, {1, 1234, 48}, {}, kpi::kIOReturnBadArgument},
      {"open with pid 0", 667, {1, 0}, {}, kpi::kIOReturnBadArgument},
      {"close without a session", 670, {2, 0, 0}, {}, kpi::kIOReturnNotAttached},
      {"short verdict", 668, {}, std::vector<uint8_t>(19, 0x20), kpi::kIOReturnBadArgument},
      {"verdict of the wrong size", 671, {}, std::vector<uint8_t>(20, 0x20), kpi::kIOReturnBadArgument},
      {"string command of the wrong size", 669, {}, std::vector<uint8_t>(1043, 0), kpi::kIOReturnBadArgument},
      {"string command without structure", 669, {}, {}, kpi::kIOReturnBadArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector is passed as a null pointer with size 0, which is how the row without a
    // structure is made.
    EXPECT_EQ(h.Call(c.selector, c.scalars, c.structure.empty() ? nullptr : c.structure.data(),
                     static_cast<uint32_t>(c.structure.size())),
              c.expect);
  }
  // Comes from the row that opens with pid 1234 while the caller is 1000. The pid-0 row is refused
  // too, but does not give this line.
  EXPECT_EQ(h.log.Count("[qxiokit] [error] wrong PID 1000(1234)\n"), 1);
  uint8_t cmd[1044];
  proto::EncodeStrCommand(kStrExclude, 1000, "qxclient", cmd);
  // The command is otherwise well formed; a non-zero byte at offset 1040 is enough to have it
  // refused.
  cmd[1040] = 1;
  EXPECT_EQ(h.Call(kSelectorStrCommand, {}, cmd, sizeof(cmd)), kpi::kIOReturnBadArgument);
  kpi::IOOptionBits o;
  // A made-up non-null pointer that is never followed. It shows that the failing call sets the
  // output to null instead of leaving it alone.
  kpi::IOMemoryDescriptor* md = reinterpret_cast<kpi::IOMemoryDescriptor*>(1);
  EXPECT_EQ(h.uc->clientMemoryForType(1, &o, &md), kpi::kIOReturnNoMemory);
  EXPECT_EQ(md, nullptr);
  EXPECT_EQ(h.uc->registerNotificationPort(nullptr, 1, 0), kpi::kIOReturnError);
  // Two-scalar selector carries the same commands.
  EXPECT_EQ(h.Call(kSelectorCommand2, {1, 1000}), kpi::kIOReturnSuccess);
}

TEST(UserClient, SecondClientAndNonRootAreRefused) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  kpi::ProcInfo other{1100, 1, 0, "other"};
  h.procs.Add(other);
  auto* second = h.NewUserClient(other);
  ASSERT_NE(second, nullptr);
  // The last argument makes the call come from the other process. It is superuser and gives its
  // own pid, so what stands in its way is the session that is already open.
  EXPECT_EQ(h.Call(kSelectorCommand3, {1, 1100, kDefaultOptions}, nullptr, 0, second, &other),
            kpi::kIOReturnExclusiveAccess);
  h.Scoped([&] { second->clientClose(); }, &other);
  second->release();

  kpi::ProcInfo user{1200, 1, 501, "user"};
  h.procs.Add(user);
  // The final close gives up the service, so that the next refusal is about user id 501 and not
  // about exclusive access.
  ASSERT_EQ(h.Close(true), kpi::kIOReturnSuccess);
  auto* third = h.NewUserClient(user);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(h.Call(kSelectorCommand3, {1, 1200, kDefaultOptions}, nullptr, 0, third, &user),
            kpi::kIOReturnNotPrivileged);
  h.Scoped([&] { third->clientClose(); }, &user);
  third->release();
}

// The failure hits the file-operation listener. The open must then leave no vnode listener behind,
// and the user client lets go of the service, so a second open finds nothing attached.
TEST(UserClient, ListenerInstallFailureClosesForGood) {
  DriverHarness h;
  kpi::FailNextKauthListen(kpi::KAUTH_SCOPE_FILEOP);
  EXPECT_EQ(h.Open(), kpi::kIOReturnInternalError);
  EXPECT_EQ(h.log.Count("[qxiokit] [error] kauth_listen_scope file op\n"), 1);
  EXPECT_EQ(kpi::KauthListenerCount(kpi::KAUTH_SCOPE_VNODE), 0);
  EXPECT_EQ(h.Open(), kpi::kIOReturnNotAttached);
}

// A thread that took the vnode listener just before the close removed it
// enters it late, when no listener call is counted. The close keeps a second
// of grace for it, waits for it and lets its request go.
TEST(UserClient, CloseWaitsForACallThatTookTheListenerBeforeItsRemoval) {
  DriverHarness h(1.0);
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  // The first promise reports that the late thread holds the listener, the second lets it go on.
  // The shared future can be copied into the hook.
  std::promise<void> taken, enter;
  std::shared_future<void> entered = enter.get_future().share();
  kpi::BeforeNextKauthCall([&taken, entered] {
    taken.set_value();
    entered.wait();
  });
  auto late = DriverHarness::PerformAsync(Access("/data/late"));
  // The close may start only once the listener has been taken. Otherwise the late thread could
  // find it already removed and would never enter.
  taken.get_future().wait();
  auto close = std::async(std::launch::async, [&h] { return h.Close(); });
  while (kpi::KauthListenerCount(kpi::KAUTH_SCOPE_VNODE) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken while the late thread is still held back, because the close is free to finish as soon as
  // that thread moves on. The 300 ms lie well within the second of grace.
  const bool closed_at_once = close.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  enter.set_value();
  EXPECT_FALSE(closed_at_once);
  EXPECT_EQ(close.get(), kpi::kIOReturnSuccess);
  // Let go by the close rather than by its 11-second time-out.
  EXPECT_EQ(late.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(late.get(), kpi::KAUTH_RESULT_DEFER);
  EXPECT_EQ(h.log.Count("timeout"), 0);
}

TEST(UserClient, OptionWordChangeKeepsTheProtocolVersion) {
  DriverHarness h;
  ASSERT_EQ(h.Open(kLibraryProtocolVersion | kOptionFileIdCache), kpi::kIOReturnSuccess);
  // The new word replaces the options but not the version. The stray low bits 0x7 are dropped, and
  // the file-id option set at open is gone because the new word lacks it.
  EXPECT_EQ(h.Option(kOptOptionWord, static_cast<int32_t>(kOptionNetworkImage | 0x7)), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.uc->OptionWord(), kLibraryProtocolVersion | kOptionNetworkImage);
  EXPECT_EQ(h.Option(kOptOptionWord, static_cast<int32_t>(kOptionFileIdCache)), kpi::kIOReturnSuccess);
  EXPECT_EQ(h.uc->OptionWord(), kLibraryProtocolVersion | kOptionFileIdCache);
}

TEST(UserClient, FinalCloseQueuesStopAndCountersSurviveSessions) {
  DriverHarness h;
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto f = DriverHarness::PerformAsync(Access("/data/s1"));
  VnodeWatcherData_3_ rec;
  ASSERT_TRUE(h.NextRecord(&rec));
  h.Answer(rec, kVerdictClean);
  f.get();
  ASSERT_EQ(h.Close(), kpi::kIOReturnSuccess);
  ASSERT_EQ(h.Open(), kpi::kIOReturnSuccess);
  auto g = DriverHarness::PerformAsync(Access("/data/s2"));
  ASSERT_TRUE(h.NextRecord(&rec));
  // The first session used id 0 and sequence 1; the second goes on with 1 and 2 instead of
  // starting over.
  EXPECT_EQ(rec.request_id, 1u);
  EXPECT_EQ(rec.sequence, 2u);
  h.Answer(rec, kVerdictClean);
  g.get();
  ASSERT_EQ(h.Close(true), kpi::kIOReturnSuccess);
  std::vector<uint8_t> e;
  // Both access records have been read by now, so the stop message is next in the queue. It is a
  // single byte, without a record header.
  ASSERT_TRUE(h.Next(&e));
  EXPECT_EQ(e, std::vector<uint8_t>{kControlStop});
}

}  // namespace
