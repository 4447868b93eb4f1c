/*
 * Connects file access in the kernel to a scanner in user space. The kauth listeners build a
 * record, filter it by action, process, attributes and path, and hand it to AllowAccess, which
 * enters it in the in-flight table, puts it on the shared data queue and sleeps until
 * cmdScanResult brings a verdict or the time runs out. A session begins in openUserClient, which
 * installs the listeners last, and ends in closeUserClient, which frees the waiters and then
 * drains the listeners. The queue, the settings, the timeout counter and the open/close sequence
 * each have their own lock.
 */
#include "Kernel/IOKitQXAv/IOKitQXAv.h"

#include <cstring>
#include <new>

#include "Kernel/IOKitQXAv/Debug.h"
#include "Kernel/kpi/clock.h"
#include "Kernel/kpi/crc32.h"
#include "Kernel/kpi/iolog.h"
#include "Kernel/kpi/kthread.h"
#include "Kernel/kpi/locks.h"
#include "Kernel/kpi/proc.h"

using namespace com_Quovane_iokit_av_const;
using namespace com_Quovane_iokit_av_log;
using com_Quovane_iokit_av_helper::UserClientDebug;
using kpi::IOReturn;

namespace com_Quovane_iokit_av_global {
// Shared by both listeners and by every user client. stopKauth reads it to learn whether a
// listener call is still using the client.
volatile int32_t listenerInvocations = 0;
}  // namespace com_Quovane_iokit_av_global

namespace {

using com_Quovane_iokit_av_global::listenerInvocations;

// Counts a listener call for as long as it runs.
class ListenerCall {
 public:
  // The guard has to be the first object in a listener, so that its early returns are counted and
  // uncounted too.
  ListenerCall() { kpi::OSIncrementAtomic(&listenerInvocations); }
  ~ListenerCall() { kpi::OSDecrementAtomic(&listenerInvocations); }
  ListenerCall(const ListenerCall&) = delete;
  ListenerCall& operator=(const ListenerCall&) = delete;
};

// Clears the whole record, since a queue entry built from it goes to user space and must not carry
// old stack bytes. Fields that a path leaves unset therefore read as 0.
void StartRecord(VnodeWatcherDataInternal* r) {
  std::memset(r, 0, sizeof(*r));
  r->data.magic = kMagic;
  r->data.version = 3;
}

// The client packs its protocol version and its option bits into one word; this takes out the
// version.
uint32_t ProtocolVersion(uint32_t options) { return options & kOptionVersionMask; }

// How long the listeners' removal waits even when no call is counted.
constexpr int64_t kListenerGraceMs = 1000;

int64_t ElapsedMs(const struct timeval& since) {
  struct timeval now;
  kpi::microuptime(&now);
  // The microsecond difference may be negative. From 10 s 900000 us to 12 s 100000 us this gives
  // (2000000 - 800000) / 1000 = 1200 ms.
  return ((static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000000 + (now.tv_usec - since.tv_usec)) / 1000;
}

}  // namespace

// ---- service ----

bool com_Quovane_iokit_av::start(kpi::IOService* provider) {
  if (!kpi::IOService::start(provider)) {
    kpi::IOLog("%s", kStartFailed);
    return false;
  }
  kpi::IOLog("%s", kStartKext);
  // Makes the service visible for matching, so it comes after the superclass has started.
  registerService();
  return true;
}

// Answers either DENY or DEFER, which leaves the decision to the other authorization checks. The
// filters run from cheap to costly, and the thread that wants the file sleeps in AllowAccess if
// none of them ends the call.
int com_Quovane_iokit_av::vnode_authorize_callback(kpi::kauth_cred_t cred, void* idata, kpi::kauth_action_t action,
                                                   uintptr_t arg0, uintptr_t arg1, uintptr_t, uintptr_t) {
  ListenerCall call;
  auto* uc = static_cast<com_Quovane_iokit_av_UserClient*>(idata);
  auto ctx = reinterpret_cast<kpi::vfs_context_t>(arg0);
  auto vp = reinterpret_cast<kpi::vnode_t>(arg1);
  if (!uc || !vp) return kpi::KAUTH_RESULT_DEFER;

  VnodeWatcherDataInternal rec;
  StartRecord(&rec);
  rec.data.action = static_cast<uint32_t>(action);
  rec.data.vnode_type = kpi::vnode_vtype(vp);

  // Must run before the other filters, because it sets the write and delete flags that they and
  // the code below test.
  if (uc->SkipVnodeAction(action, rec.data.vnode_type, &rec.data.flags)) return kpi::KAUTH_RESULT_DEFER;

  int32_t pid = kpi::vfs_context_pid(ctx);
  rec.data.pid = static_cast<uint32_t>(pid);
  if (uc->SkipPID(pid, &rec.data.flags)) {
    // A skipped process can still change the file, so a verdict cached for the old content has to
    // go even though no scan is requested.
    if (rec.data.flags & kFlagWrite) uc->InvalidateCachedVerdict(vp, ctx);
    return kpi::KAUTH_RESULT_DEFER;
  }

  // A delete needs no look at size or cached verdict. For other actions a cached infected verdict
  // denies right here, with no request to the scanner.
  if (!(rec.data.flags & kFlagRenameOrDelete)) {
    uint32_t verdict = 0;
    if (uc->SkipVNodeAttr(vp, ctx, &rec, &verdict)) {
      return (verdict & kVerdictInfected) ? kpi::KAUTH_RESULT_DENY : kpi::KAUTH_RESULT_DEFER;
    }
  }

  kpi::proc_name(pid, rec.data.proc_name, sizeof(rec.data.proc_name));
  rec.data.uid = kpi::kauth_cred_getuid(cred);

  int len = static_cast<int>(kPathMax);
  int err = kpi::vn_getpath(vp, rec.data.path, &len);
  // The path does not fit into the buffer; the access is left to the other checks without a log
  // line.
  if (err == kpi::KERN_ENOSPC) return kpi::KAUTH_RESULT_DEFER;
  if (err != 0) {
    kpi::IOLog(kGetPathFailed, err, static_cast<long>(uc->RequestCounter()));
    return kpi::KAUTH_RESULT_DEFER;
  }
  // The length counts the terminating NUL. Forcing it into 1 to kPathMax keeps the write at
  // path_length - 1 below inside the buffer.
  if (len <= 0 || len > static_cast<int>(kPathMax)) len = static_cast<int>(kPathMax);
  rec.data.path_length = static_cast<uint32_t>(len);

  // The last argument is true here, where the settings lock is not held, and false in the
  // file-operation listener, which holds it.
  if (uc->GetSettings().SkipPath(rec.data.path, rec.data.path_length, true)) return kpi::KAUTH_RESULT_DEFER;
  rec.data.path[rec.data.path_length - 1] = '\0';

  return uc->AllowAccess(&rec, rec.data.path_length + kV3HeaderSize) ? kpi::KAUTH_RESULT_DEFER
                                                                     : kpi::KAUTH_RESULT_DENY;
}

// Returns DEFER on every path, because these events report operations and cannot be refused.
// AllowAccess is still called for its scan request, and its result is dropped.
int com_Quovane_iokit_av::fileop_authorize_callback(kpi::kauth_cred_t cred, void* idata, kpi::kauth_action_t action,
                                                    uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t) {
  ListenerCall call;
  auto* uc = static_cast<com_Quovane_iokit_av_UserClient*>(idata);
  if (!uc || arg0 == 0 || arg1 == 0) return kpi::KAUTH_RESULT_DEFER;
  const int kind = static_cast<int>(action);

  VnodeWatcherDataInternal rec;
  StartRecord(&rec);
  // The arguments of this scope carry no context, so the process is taken from the calling thread.
  int32_t pid = kpi::proc_selfpid();
  rec.data.pid = static_cast<uint32_t>(pid);
  if (uc->SkipPID(pid, &rec.data.flags)) {
    if (kind == kpi::KAUTH_FILEOP_CLOSE && (arg2 & kpi::KAUTH_FILEOP_CLOSE_MODIFIED)) {
      uc->InvalidateCachedVerdict(reinterpret_cast<kpi::vnode_t>(arg0), nullptr);
    }
    return kpi::KAUTH_RESULT_DEFER;
  }
  rec.data.flags |= kFlagFileOp;

  // A rename from a to b makes two records. Pass 0 sets kFlagFirstOfPair and reports a; pass 1
  // clears it and reports b. A close or delete leaves the flag clear and ends after one pass. If a
  // is skipped, b is still examined.
  for (int pass = 0; pass < 2; ++pass) {
    kpi::vnode_t vp = nullptr;
    const char* path = nullptr;
    auto& settings = uc->GetSettings();
    // Held shared for the path checks only. It has to be released before AllowAccess, which takes
    // the same lock itself and may sleep for a long time.
    settings.Lock().LockShared();
    bool skip = uc->SkipAndSetFileOp_Prot(kind, arg0, arg1, arg2, &rec, &vp, &path);
    if (!skip) {
      // The length is bounded before the path is read any further.
      size_t n = strnlen(path, kPathMax) + 1;
      // A path of 5 characters gives 6 with its NUL. Without a NUL in the first kPathMax bytes n
      // is kPathMax + 1, which is cut to kPathMax, and the last byte then becomes the NUL.
      rec.data.path_length = static_cast<uint32_t>(n > kPathMax ? kPathMax : n);
      skip = settings.SkipPath(path, rec.data.path_length, false);
    }
    if (!skip) {
      // Cleared on each pass; otherwise the tail of a longer old name would remain behind a
      // shorter new one.
      std::memset(rec.data.path, 0, sizeof(rec.data.path));
      std::memcpy(rec.data.path, path, rec.data.path_length);
      rec.data.path[rec.data.path_length - 1] = '\0';
      rec.data.path[kPathMax - 1] = '\0';
    }
    settings.Lock().UnlockShared();

    if (!skip) {
      int64_t vt = rec.data.vnode_type;
      // A type of -1 marks a rename or exchange, where only paths are known, so the type cannot
      // rule it out.
      skip = vt != -1 && vt != kpi::VREG && vt != kpi::VLNK;
    }
    // Only a close supplies a vnode here, so only a close goes through the attribute and cache
    // checks.
    if (!skip && vp && !(rec.data.flags & kFlagRenameOrDelete)) {
      kpi::vfs_context_t ctx = kpi::vfs_context_create(nullptr);
      uint32_t verdict = 0;
      skip = uc->SkipVNodeAttr(vp, ctx, &rec, &verdict);
      kpi::vfs_context_rele(ctx);
    }
    if (!skip) {
      rec.data.action = static_cast<uint32_t>(kind);
      // The second pass reuses the name and uid of the first. For root the uid stays 0 and the
      // lookup is simply repeated.
      if (rec.data.uid == 0) {
        kpi::proc_name(pid, rec.data.proc_name, sizeof(rec.data.proc_name));
        rec.data.uid = kpi::kauth_cred_getuid(cred);
      }
      uc->AllowAccess(&rec, rec.data.path_length + kV3HeaderSize);
    }
    if (!(rec.data.flags & kFlagFirstOfPair)) break;
  }
  return kpi::KAUTH_RESULT_DEFER;
}

// ---- user client: filters ----

bool com_Quovane_iokit_av_UserClient::SkipVnodeAction(kpi::kauth_action_t action, int64_t vnode_type,
                                                      uint64_t* flags) {
  // True means that the action is ignored. Only regular files and symbolic links go further.
  if (vnode_type != kpi::VREG && vnode_type != kpi::VLNK) return true;
  const uint32_t a = static_cast<uint32_t>(action);
  if (a & static_cast<uint32_t>(kpi::KAUTH_VNODE_ACCESS)) return true;
  // 0x62E joins the groups tested below: 0x424, 0x600 and the remaining bits 0x00A. Bit 0x400 lies
  // in two groups, so it sets kFlagWrite and also needs the option check.
  if (a & 0x62E) {
    if (a & 0x424) *flags |= kFlagWrite;
    // An execute action is reported to the scanner, but the process does not wait for an answer.
    if (a & kpi::KAUTH_VNODE_EXECUTE) *flags |= kFlagNoWait | kFlagNoReply;
    if (a & 0x600) {
      uint32_t opts = OptionWord();
      // Both the option bit and protocol 37 are needed; with either one lacking, the action is
      // dropped.
      if (!((opts & kOptionExtAttributes) && ProtocolVersion(opts) >= 37)) return true;
    }
    return false;
  }
  // Reached only when no bit of 0x62E is set, so of this mask just 0x2003100 can still match. A
  // delete combined with one of those bits is ignored.
  if (a & 0x2003700) return true;
  if (!(a & kpi::KAUTH_VNODE_DELETE)) return true;
  *flags |= kFlagWrite | kFlagRenameOrDelete;
  return false;
}

// Returns true when the process is left out entirely. False with kFlagNoWait and kFlagNoReply set
// means that its accesses are reported but not held up; false alone means the full wait. The
// process's own entry is examined before its parent's.
bool com_Quovane_iokit_av_UserClient::SkipPID(int32_t pid, uint64_t* flags) {
  using namespace com_Quovane_settings;
  uint32_t answer =
      exclusions_.SkipPID_Locked(pid, static_cast<uint32_t>(RequestCounter())) & (kSkipExcluded | kSkipNotifyOnly);
  if (answer & kSkipExcluded) return true;
  const uint32_t opts = OptionWord();
  auto parent_excluded = [&] {
    kpi::proc_t p = kpi::proc_find(pid);
    if (!p) return false;
    int32_t ppid = kpi::proc_ppid(p);
    kpi::proc_rele(p);
    // The exclusion list is guarded by the settings lock, and the unlocked lookup relies on the
    // caller holding it.
    settings_.Lock().LockShared();
    // A clock whose low 8 bits are not 0: no pruning here.
    bool excluded = (exclusions_.SkipPID_Unlocked(ppid, 1) & kSkipExcluded) != 0;
    settings_.Lock().UnlockShared();
    return excluded;
  };
  if (answer & kSkipNotifyOnly) {
    // An excluded parent overrides the child's notify-only entry, but only when the option to
    // exclude children is on.
    if ((opts & kOptionExcludeChildren) && parent_excluded()) return true;
    *flags |= kFlagNoWait | kFlagNoReply;
    return false;
  }
  if (!(opts & (kOptionExcludeChildren | kOptionChildrenNotifyOnly))) return false;
  if (!parent_excluded()) return false;
  // With both child options set, leaving the child out wins over notifying.
  if (opts & kOptionExcludeChildren) return true;
  *flags |= kFlagNoWait | kFlagNoReply;
  return false;
}

// True means that no scan is needed: a system vnode, an empty file or a cached verdict, which is
// then in *verdict. On the way it fills in the size, the mount flags, the origin flags and, when
// caching is on, the ids for the cache key.
bool com_Quovane_iokit_av_UserClient::SkipVNodeAttr(kpi::vnode_t vp, kpi::vfs_context_t ctx,
                                                    VnodeWatcherDataInternal* rec, uint32_t* verdict) {
  if (kpi::vnode_issystem(vp)) return true;
  const uint32_t opts = OptionWord();
  kpi::mount_t mp = kpi::vnode_mount(vp);
  if (!mp) {
    // Without a mount the file is still scanned, but its file_id stays 0, so the verdict will not
    // be cached.
    UserClientDebug::TracePath(kNoMount, 0, vp);
    return false;
  }
  const uint64_t mflags = kpi::vfs_flags(mp);
  rec->mount_flags = mflags;

  kpi::vnode_attr va;
  kpi::VATTR_INIT(&va);
  kpi::VATTR_WANTED(&va, kpi::VNODE_ATTR_va_total_size);
  kpi::VATTR_WANTED(&va, kpi::VNODE_ATTR_va_data_size);
  kpi::VATTR_WANTED(&va, kpi::VNODE_ATTR_va_fsid);
  if (opts & kOptionFileIdCache) kpi::VATTR_WANTED(&va, kpi::VNODE_ATTR_va_fileid);
  int err = kpi::vnode_getattr(vp, &va, ctx);
  if (err != 0) {
    UserClientDebug::TracePath(kGetAttrFailed, err, vp);
    // After a failed query none of the attributes may be used. With this cleared, the tests below
    // see them as unsupported and the file goes on to be scanned without size or cache.
    va.va_supported = 0;
  }
  if (kpi::VATTR_IS_SUPPORTED(&va, kpi::VNODE_ATTR_va_data_size)) {
    rec->data.data_size = va.va_data_size;
    // An empty file has nothing to scan.
    if (va.va_data_size == 0) return true;
    if (kpi::VATTR_IS_SUPPORTED(&va, kpi::VNODE_ATTR_va_total_size) && va.va_total_size == 0) {
      rec->data.flags |= kFlagTotalSizeZero;
    }
  }
  uint32_t fsid = 0;
  if (kpi::VATTR_IS_SUPPORTED(&va, kpi::VNODE_ATTR_va_fsid)) {
    fsid = va.va_fsid;
  } else if (err == 0) {
    // Logged only if the query itself succeeded; a failed one has already been logged above.
    UserClientDebug::TracePath(kNoFsid, 0, vp);
  }
  if ((opts & kOptionFileIdCache) && fsid != 0) {
    if (!kpi::VATTR_IS_SUPPORTED(&va, kpi::VNODE_ATTR_va_fileid)) {
      UserClientDebug::TracePath(kNoFileId, 0, vp);
    } else if (va.va_fileid != 0 && kpi::vfs_statfs(mp)) {
      // The lookup needs both ids, so they are set first. AllowAccess later tests file_id for
      // nonzero before it stores the new verdict.
      rec->file_id = va.va_fileid;
      rec->fs_id = fsid;
      uint32_t cached = scanning_.Find(*rec);
      // Find answers 0 when nothing is cached, and the file then continues to the mount checks.
      if (cached & kVerdictCacheableMask) {
        *verdict = (*verdict & ~kVerdictCacheableMask) | (cached & kVerdictCacheableMask);
        return true;
      }
    }
  }
  if ((mflags & kpi::MNT_LOCAL) && !kpi::vfs_authopaque(mp)) {
    // The cheap tests come first, so the mount validation runs only for a local volume that is not
    // the root, with the option on and a known fsid.
    if (!(mflags & kpi::MNT_ROOTFS) && (opts & kOptionNetworkImage) && fsid != 0 &&
        validations_.IsNetworkMount(mp, static_cast<uint32_t>(RequestCounter()), fsid)) {
      rec->data.flags |= kFlagNetworkDiskImage;
    }
    return false;
  }
  // Reached when the mount is not local or leaves authorization to its server.
  rec->data.flags |= kFlagNotLocal;
  return false;
}

// Translates the arguments of one file operation, whose meaning depends on its kind, and returns
// true for operations of no interest. The path handed out is the caller's own pointer, not a copy,
// so it has to be used during the callback.
bool com_Quovane_iokit_av_UserClient::SkipAndSetFileOp_Prot(int kind, uintptr_t arg0, uintptr_t arg1, uintptr_t arg2,
                                                            VnodeWatcherDataInternal* rec, kpi::vnode_t* vp_out,
                                                            const char** path_out) {
  *vp_out = nullptr;
  *path_out = nullptr;
  uint64_t& flags = rec->data.flags;
  switch (kind) {
    case kpi::KAUTH_FILEOP_CLOSE:
      // A close that changed nothing needs no new scan.
      if (!(arg2 & kpi::KAUTH_FILEOP_CLOSE_MODIFIED)) return true;
      flags |= kFlagModified;
      *vp_out = reinterpret_cast<kpi::vnode_t>(arg0);
      rec->data.vnode_type = kpi::vnode_vtype(*vp_out);
      *path_out = reinterpret_cast<const char*>(arg1);
      return false;
    case kpi::KAUTH_FILEOP_RENAME:
    case kpi::KAUTH_FILEOP_EXCHANGE:
      flags |= kind == kpi::KAUTH_FILEOP_RENAME ? (kFlagModified | kFlagRenameOrDelete) : kFlagModified;
      // No vnode comes with these two operations; the listener treats -1 as an unknown type and
      // lets it through.
      rec->data.vnode_type = -1;
      // First pass: the old path, and a second record follows; second pass: the new path.
      if (!(flags & kFlagFirstOfPair)) {
        flags |= kFlagFirstOfPair;
        *path_out = reinterpret_cast<const char*>(arg0);
      } else {
        flags &= ~kFlagFirstOfPair;
        *path_out = reinterpret_cast<const char*>(arg1);
      }
      return false;
    case kpi::KAUTH_FILEOP_DELETE:
      flags |= kFlagModified | kFlagRenameOrDelete;
      // The vnode is used for its type alone. It is not handed out, so no attributes are read for
      // a file being deleted.
      rec->data.vnode_type = kpi::vnode_vtype(reinterpret_cast<kpi::vnode_t>(arg0));
      *path_out = reinterpret_cast<const char*>(arg1);
      return false;
    default:
      return true;
  }
}

// Builds a record that holds only the file and file-system ids and has the cache drop the matching
// verdict. It returns early without the option or the cache, which spares the attribute query.
void com_Quovane_iokit_av_UserClient::InvalidateCachedVerdict(kpi::vnode_t vp, kpi::vfs_context_t ctx) {
  if (!vp || !(OptionWord() & kOptionFileIdCache) || !scanning_.VerdictCache()) return;
  kpi::vnode_attr va;
  kpi::VATTR_INIT(&va);
  kpi::VATTR_WANTED(&va, kpi::VNODE_ATTR_va_fsid);
  kpi::VATTR_WANTED(&va, kpi::VNODE_ATTR_va_fileid);
  if (kpi::vnode_getattr(vp, &va, ctx) != 0) return;
  if (!kpi::VATTR_IS_SUPPORTED(&va, kpi::VNODE_ATTR_va_fileid) || !kpi::VATTR_IS_SUPPORTED(&va, kpi::VNODE_ATTR_va_fsid)) {
    return;
  }
  VnodeWatcherDataInternal rec;
  StartRecord(&rec);
  rec.file_id = va.va_fileid;
  rec.fs_id = va.va_fsid;
  scanning_.InvalidateCache(rec);
}

// ---- user client: the wait ----

bool com_Quovane_iokit_av_UserClient::AllowAccess(VnodeWatcherDataInternal* rec, uint32_t entry_length) {
  // Returns false only for a verdict with a deny bit. When memory, the queue or an answer is
  // lacking, the access goes ahead unless the resulting verdict carries such a bit.
  VnodeWatcherData_3_& d = rec->data;
  int32_t id = kpi::OSIncrementAtomic(&request_counter_);
  // The counter is a signed 32-bit value and the id is its sign extension: 0x80000000 becomes
  // 0xFFFFFFFF80000000. The ordered table compares ids as signed to match.
  d.request_id = static_cast<uint64_t>(static_cast<int64_t>(id));

  settings_.Lock().LockShared();
  // Once too many timeouts have occurred, new requests stop waiting until the session is closed.
  if (settings_.StateLocked() & com_Quovane_settings::kStateRestartPending) d.flags |= kFlagNoWait;
  settings_.Lock().UnlockShared();

  if (d.flags & kFlagNoWait) {
    // With no wait, a rename or delete is not reported at all.
    if (!(d.flags & kFlagRenameOrDelete)) QueueInsert(rec, entry_length);
    return true;
  }

  if (d.path_length < 1 || d.path_length > kPathMax) d.path_length = kPathMax;
  // Covers the path without its NUL: "/a" has length 3 and 2 bytes are summed. The scanner returns
  // this value with the id in its answer.
  d.path_crc32 = kpi::crc32(0, d.path, d.path_length - 1);
  kpi::microuptime(&rec->start_time);

  uint32_t* status = nullptr;
  bool joined = false;
  com_Quovane_iokit_av_cache::ScanRequest* req = scanning_.Add(*rec, &status, &joined);
  if (!req) {
    // For a rename or delete, null can simply mean that the older table does not take such
    // requests, so nothing is logged.
    if (!(d.flags & kFlagRenameOrDelete)) kpi::IOLog(kAddFailed, d.path);
    return true;
  }
  // A count of 1 means that only this thread's reference is left: the table has already let the
  // request go. The check before the sleep then finds the status set.
  if (req->getRetainCount() == 1) {
    kpi::IOLockLock(req->lock);
    uint32_t st = *status;
    kpi::IOLockUnlock(req->lock);
    kpi::IOLog(kAlreadyRemoved, st);
  }
  const uint32_t crc = static_cast<uint32_t>(d.path_crc32);
  // The request is in the table before it is queued, so even an immediate answer finds it. A
  // joined request shares one that is already in flight and is not queued again. If queueing
  // fails, it is removed with kVerdictNone, which also wakes those who joined meanwhile.
  if (!joined && !QueueInsert(rec, entry_length)) {
    scanning_.SetAndRemove(d.request_id, crc, kVerdictNone);
    req->release();
    return true;
  }

  kpi::IOLockLock(req->lock);
  // Tested with the lock held, and msleep gives the lock up as it goes to sleep, so an answer
  // cannot slip in between unnoticed.
  if ((*status & kVerdictMask) == 0) {
    struct timespec ts = {kVerdictWaitSeconds, 0};
    // PDROP leaves the lock released on return. That is why the else branch unlocks by itself and
    // the status read below locks again.
    int r = kpi::msleep(status, req->lock, kpi::PUSER | kpi::PDROP, NAME_WAITSCAN_DEBUG_MSG, &ts);
    if (r == 0) {
      kpi::IOLockLock(req->lock);
      bool none = (*status & kVerdictMask) == 0;
      kpi::IOLockUnlock(req->lock);
      if (none) kpi::IOLog("%s", kNoAnswer);
    } else if (r != kpi::KERN_EWOULDBLOCK) {
      kpi::IOLog(kSleepError, r);
    }
  } else {
    kpi::IOLockUnlock(req->lock);
  }
  kpi::IOLockLock(req->lock);
  // Copied before the release, because the status word lives in the request, which may be freed
  // with the last reference.
  uint32_t verdict = *status;
  kpi::IOLockUnlock(req->lock);
  req->release();

  if ((verdict & kVerdictMask) == 0) {
    kpi::IOLog(kTimeout, static_cast<unsigned long long>(d.request_id), d.pid, d.proc_name, d.path);
    // Takes the request out of the table, so that it does not stay there when no answer comes.
    // Others waiting on it get the timeout verdict.
    scanning_.SetAndRemove(d.request_id, crc, kVerdictTimeout);
    verdict = kVerdictTimeout;
  }

  // A timeout or a missing answer is not stored unless it carries a cacheable bit, and a file
  // without an id has no key to store it under.
  if ((verdict & kVerdictCacheableMask) && (OptionWord() & kOptionFileIdCache) && rec->file_id != 0) {
    scanning_.AddToCache(*rec, (verdict & kVerdictInfected) != 0);
  }

  bool too_many = false;
  kpi::IOLockLock(stats_lock_);
  // Counts timeouts in a row across threads. With a limit of 3, the third one resets the counter
  // and triggers the close; any other outcome in between starts again at 0. A limit of 0 turns
  // this off.
  if ((verdict & kVerdictMask) == kVerdictTimeout) {
    if (max_consecutive_timeouts_ != 0) {
      ++consecutive_timeouts_;
      if (consecutive_timeouts_ >= max_consecutive_timeouts_) {
        consecutive_timeouts_ = 0;
        too_many = true;
      }
    }
  } else {
    consecutive_timeouts_ = 0;
  }
  kpi::IOLockUnlock(stats_lock_);
  if (too_many) {
    kpi::IOLog(kTooManyTimeouts, static_cast<unsigned long long>(d.request_id));
    settings_.Lock().LockExclusive();
    // Set before the close begins: new requests stop waiting at once, and closeUserClient finds
    // the flag and tells the client to restart.
    settings_.StateLocked() |= com_Quovane_settings::kStateRestartPending;
    settings_.Lock().UnlockExclusive();
    // The close needs its own thread. This one is inside a counted listener call, and stopKauth
    // would wait for that call, and so for itself, without end.
    ThreadClose();
  }
  return (verdict & kVerdictDenyMask) == 0;
}

// Builds the entry for the client's protocol version before taking the lock, then numbers and
// enqueues it. False means that the queue is gone or full.
bool com_Quovane_iokit_av_UserClient::QueueInsert(VnodeWatcherDataInternal* rec, uint32_t) {
  uint8_t entry[kRecordSize];
  uint32_t length = com_Quovane_iokit_av_protocol::BuildQueueEntry(rec->data, ProtocolVersion(OptionWord()), entry);
  kpi::IOLockLock(queue_lock_);
  if (!queue_) {
    kpi::IOLockUnlock(queue_lock_);
    return false;
  }
  // Numbered under the queue lock, so sequence numbers rise in queue order. A rejected entry uses
  // up its number too, which leaves a gap.
  uint32_t seq = ++sequence_counter_;
  std::memcpy(entry + offsetof(VnodeWatcherData_3_, sequence), &seq, sizeof(seq));
  bool ok = queue_->enqueue(entry, length);
  settings_.Lock().LockShared();
  bool was_full = (settings_.StateLocked() & com_Quovane_settings::kStateQueueFull) != 0;
  settings_.Lock().UnlockShared();
  // The flag records the last outcome, so only a change is acted on: three failures in a row log
  // once, and the next success clears the flag. The settings lock is taken inside the queue lock,
  // and that order has to be kept.
  if (ok && was_full) {
    settings_.Lock().LockExclusive();
    settings_.StateLocked() &= ~com_Quovane_settings::kStateQueueFull;
    settings_.Lock().UnlockExclusive();
  } else if (!ok && !was_full) {
    kpi::IOLog(kQueueFull, static_cast<unsigned long>(seq), static_cast<unsigned long>(RequestCounter()));
    settings_.Lock().LockExclusive();
    settings_.StateLocked() |= com_Quovane_settings::kStateQueueFull;
    settings_.Lock().UnlockExclusive();
  }
  kpi::IOLockUnlock(queue_lock_);
  return ok;
}

// ---- user client: life cycle ----

com_Quovane_iokit_av_UserClient::com_Quovane_iokit_av_UserClient() {
  // Comes first, because the exclusions are given the settings lock to work with.
  settings_.Init();
  exclusions_.Init(&settings_.Lock());
  exclusions_.Clean(true, 0);
  // The length includes the terminating NUL, hence the + 1.
  settings_.AddSkipFileInternal(std::strlen(com_Quovane_settings::Settings::kDefaultSkipPath) + 1,
                                com_Quovane_settings::Settings::kDefaultSkipPath);
  max_consecutive_timeouts_ = kDefaultMaxTimeouts;
  consecutive_timeouts_ = 0;
  validations_.Init();
}

// Waiting requests are let go first and the locks are freed last, since TearDownQueue still takes
// queue_lock_.
com_Quovane_iokit_av_UserClient::~com_Quovane_iokit_av_UserClient() {
  scanning_.Dealloc();
  TearDownQueue();
  if (stats_lock_) kpi::IOLockFree(stats_lock_);
  if (queue_lock_) kpi::IOLockFree(queue_lock_);
  if (open_close_lock_) kpi::IOLockFree(open_close_lock_);
}

kpi::IOUserClient* com_Quovane_iokit_av_UserClient::Create() {
  return new (std::nothrow) com_Quovane_iokit_av_UserClient;
}

bool com_Quovane_iokit_av_UserClient::initWithTask(kpi::task_t owning_task, void* security_id, uint32_t type) {
  if (!owning_task || !kpi::IOUserClient::initWithTask(owning_task, security_id, type)) return false;
  provider_ = nullptr;
  queue_ = nullptr;
  queue_memory_ = nullptr;
  vnode_listener_ = nullptr;
  fileop_listener_ = nullptr;
  request_counter_ = 0;
  sequence_counter_ = 0;
  pending_close_threads_ = 0;
  option_word_ = 0;
  return true;
}

// Each step runs only if the ones before it succeeded. On failure the queue is torn down here,
// while locks already allocated stay for the destructor to free.
bool com_Quovane_iokit_av_UserClient::start(kpi::IOService* provider) {
  if (!kpi::IOUserClient::start(provider)) return false;
  auto* service = dynamic_cast<com_Quovane_iokit_av*>(provider);
  bool ok = service != nullptr;
  if (ok) {
    queue_ = kpi::IODataQueue::withCapacity(kQueueCapacity);
    ok = queue_ != nullptr;
  }
  if (ok) {
    queue_memory_ = queue_->getMemoryDescriptor();
    ok = queue_memory_ != nullptr;
  }
  if (ok) {
    provider_ = provider;
    stats_lock_ = kpi::IOLockAlloc();
    ok = stats_lock_ != nullptr && settings_.Lock().Ready() && scanning_.Init(64);
  }
  if (ok) {
    queue_lock_ = kpi::IOLockAlloc();
    open_close_lock_ = kpi::IOLockAlloc();
    ok = queue_lock_ && open_close_lock_;
  }
  if (!ok) {
    provider_ = nullptr;
    TearDownQueue();
    return false;
  }
  return true;
}

// Sends the stop code while the queue still exists, then drops the memory and the queue. It can
// run repeatedly, and also before queue_lock_ is allocated, as after a failed start.
void com_Quovane_iokit_av_UserClient::TearDownQueue() {
  if (queue_lock_) kpi::IOLockLock(queue_lock_);
  if (queue_) {
    uint8_t code = kControlStop;
    queue_->enqueue(&code, 1);
  }
  if (queue_memory_) queue_memory_->release();
  queue_memory_ = nullptr;
  if (queue_) queue_->release();
  queue_ = nullptr;
  if (queue_lock_) kpi::IOLockUnlock(queue_lock_);
}

void com_Quovane_iokit_av_UserClient::stop(kpi::IOService* provider) {
  exclusions_.Clean(true, 0);
  TearDownQueue();
  kpi::IOUserClient::stop(provider);
}

bool com_Quovane_iokit_av_UserClient::terminate(kpi::IOOptionBits options) {
  closeUserClient(true);
  // Close threads still use this object, so it must not go away before they finish. The two-second
  // limit makes the loop look again even if the wakeup came just before the sleep.
  while (__atomic_load_n(&pending_close_threads_, __ATOMIC_SEQ_CST) > 0) {
    struct timespec ts = {2, 0};
    kpi::msleep(const_cast<int32_t*>(&pending_close_threads_), nullptr, kpi::PUSER, NAME_WAITUSER_DEBUG_MSG, &ts);
  }
  return kpi::IOUserClient::terminate(options);
}

kpi::IOReturn com_Quovane_iokit_av_UserClient::clientClose() {
  terminate(0);
  return kpi::kIOReturnSuccess;
}

// A client that dies without closing gets the same full shutdown, so its listeners do not stay
// installed.
kpi::IOReturn com_Quovane_iokit_av_UserClient::clientDied() { return clientClose(); }

kpi::IOReturn com_Quovane_iokit_av_UserClient::registerNotificationPort(kpi::mach_port_t port, uint32_t, uint32_t) {
  if (!port || !queue_lock_) return kpi::kIOReturnError;
  kpi::IOLockLock(queue_lock_);
  bool have_queue = queue_ != nullptr;
  // Set under the queue lock so that TearDownQueue cannot release the queue in the middle.
  if (have_queue) queue_->setNotificationPort(port);
  kpi::IOLockUnlock(queue_lock_);
  return have_queue ? kpi::kIOReturnSuccess : kpi::kIOReturnError;
}

kpi::IOReturn com_Quovane_iokit_av_UserClient::clientMemoryForType(uint32_t type, kpi::IOOptionBits* options,
                                                                   kpi::IOMemoryDescriptor** memory) {
  if (options) *options = 0;
  if (memory) *memory = nullptr;
  if (!memory || type != kQueueMemoryType || !queue_memory_) return kpi::kIOReturnNoMemory;
  // The caller receives a reference of its own, separate from the one that TearDownQueue releases.
  queue_memory_->retain();
  *memory = queue_memory_;
  return kpi::kIOReturnSuccess;
}

// ---- user client: commands ----

namespace {

IOReturn MethodCommand2(kpi::OSObject* target, void*, kpi::IOExternalMethodArguments* a) {
  auto* uc = static_cast<com_Quovane_iokit_av_UserClient*>(target);
  // The short form has no third value and passes 0. An open through it therefore has protocol
  // version 0 and no option bits.
  return uc->cmdUserClient_Base(static_cast<int32_t>(a->scalarInput[0]), static_cast<int32_t>(a->scalarInput[1]), 0);
}
IOReturn MethodCommand3(kpi::OSObject* target, void*, kpi::IOExternalMethodArguments* a) {
  auto* uc = static_cast<com_Quovane_iokit_av_UserClient*>(target);
  return uc->cmdUserClient_Base(static_cast<int32_t>(a->scalarInput[0]), static_cast<int32_t>(a->scalarInput[1]),
                                static_cast<int32_t>(a->scalarInput[2]));
}
IOReturn MethodScanResult(kpi::OSObject* target, void*, kpi::IOExternalMethodArguments* a) {
  return static_cast<com_Quovane_iokit_av_UserClient*>(target)->cmdScanResult(a->structureInput,
                                                                               a->structureInputSize);
}
IOReturn MethodStrCommand(kpi::OSObject* target, void*, kpi::IOExternalMethodArguments* a) {
  return static_cast<com_Quovane_iokit_av_UserClient*>(target)->cmdStrUserClient(a->structureInput,
                                                                                  a->structureInputSize);
}
IOReturn MethodVarStrCommand(kpi::OSObject*, void*, kpi::IOExternalMethodArguments*) { return kpi::kIOReturnSuccess; }

}  // namespace

// The position is the selector minus kSelectorFirst, so the order is part of the interface. The
// numbers are the expected scalar inputs, structure input size, scalar outputs and structure
// output size; the handlers rely on these being checked before they read their input.
const kpi::IOExternalMethodDispatch com_Quovane_iokit_av_UserClient::sMethods[6] = {
    {MethodCommand2, 2, 0, 0, 0},
    {MethodScanResult, 0, kScanResult1Size, 0, 0},
    {MethodStrCommand, 0, sizeof(QXStrCommand_), 0, 0},
    {MethodCommand3, 3, 0, 0, 0},
    {MethodScanResult, 0, sizeof(QXScanResult_3_), 0, 0},
    {MethodVarStrCommand, 0, kpi::kIOUCVariableStructureSize, 0, 0},
};

const kpi::IOExternalMethodDispatch* com_Quovane_iokit_av_UserClient::getTargetAndMethodForIndex(
    kpi::IOService** target, uint32_t index) {
  // With kSelectorFirst + 3 this picks MethodCommand3. A selector outside the range gets null.
  if (index >= kSelectorFirst && index < kSelectorFirst + kSelectorCount) {
    *target = this;
    return &sMethods[index - kSelectorFirst];
  }
  *target = provider_ ? provider_ : this;
  return nullptr;
}

IOReturn com_Quovane_iokit_av_UserClient::cmdUserClient_Base(int32_t command, int32_t arg1, int32_t arg2) {
  switch (command) {
    case kCmdOpen:
      return openUserClient(arg1, static_cast<uint32_t>(arg2));
    case kCmdClose:
      return closeUserClient(arg1 == kCloseFinal);
    case kCmdOption:
      return ProcessIntOption(arg1, arg2);
    default:
      return kpi::kIOReturnBadArgument;
  }
}

// Opens the one session that the service permits. The checks come before anything changes, the
// tables are ready before the listeners run, and a failure to install a listener undoes the
// session.
IOReturn com_Quovane_iokit_av_UserClient::openUserClient(int32_t pid, uint32_t options) {
  if (isInactive() || !provider_) return kpi::kIOReturnNotAttached;
  int32_t self = kpi::proc_selfpid();
  // The claimed pid must be that of the calling process, so a client cannot open a session in
  // another's name.
  if (pid == 0 || pid != self) {
    kpi::IOLog(kWrongPid, static_cast<unsigned>(self), static_cast<unsigned>(pid));
    return kpi::kIOReturnBadArgument;
  }
  // Whoever holds a session reads every path accessed on the machine and can
  // deny any access: only the superuser may.
  kpi::proc_t me = kpi::proc_self();
  int not_root = me ? kpi::proc_suser(me) : kpi::KERN_EPERM;
  if (me) kpi::proc_rele(me);
  if (not_root != 0) return kpi::kIOReturnNotPrivileged;
  if (!provider_->open(this)) return kpi::kIOReturnExclusiveAccess;
  // The scanner itself must be excluded. Otherwise its own reads would wait for a verdict that
  // only it can give.
  exclusions_.AddPID_Locked(self, nullptr, com_Quovane_settings::kExclSelf, 0);
  const uint32_t version = ProtocolVersion(options);
  // Version 30 gets the hash without the verdict cache, version 37 gets both. If this fails, the
  // session goes on with the ordered table.
  if (version >= 29 && !scanning_.InitCaches(version >= 37)) kpi::IOLog("%s", kCache1InitFailed);
  // Stored before the listeners go in, so that their first request already
  // sees the client's protocol version.
  option_word_.store(options);
  if (!startKauth()) {
    // A final close: it clears provider_, so another open on this client returns
    // kIOReturnNotAttached.
    closeUserClient(true);
    return kpi::kIOReturnInternalError;
  }
  return kpi::kIOReturnSuccess;
}

// Passes this client to both listeners as their data pointer, so they can be called with it before
// the function returns.
bool com_Quovane_iokit_av_UserClient::startKauth() {
  vnode_listener_ =
      kpi::kauth_listen_scope(kpi::KAUTH_SCOPE_VNODE, com_Quovane_iokit_av::vnode_authorize_callback, this);
  if (!vnode_listener_) {
    kpi::IOLog("%s", kListenVnode);
    return false;
  }
  fileop_listener_ =
      kpi::kauth_listen_scope(kpi::KAUTH_SCOPE_FILEOP, com_Quovane_iokit_av::fileop_authorize_callback, this);
  if (!fileop_listener_) {
    kpi::IOLog("%s", kListenFileOp);
    kpi::IOLockLock(open_close_lock_);
    // Removes the vnode listener that is already in place, with the open/close lock held as in
    // closeUserClient.
    stopKauth();
    kpi::IOLockUnlock(open_close_lock_);
    return false;
  }
  return true;
}

void com_Quovane_iokit_av_UserClient::stopKauth() {
  // Noted before the handles are cleared. If nothing was installed, there is no late caller to
  // allow for and the one-second minimum does not apply.
  const bool removed = vnode_listener_ || fileop_listener_;
  if (vnode_listener_) kpi::kauth_unlisten_scope(vnode_listener_);
  vnode_listener_ = nullptr;
  if (fileop_listener_) kpi::kauth_unlisten_scope(fileop_listener_);
  fileop_listener_ = nullptr;
  // Calls already inside a listener still use this user client, and so does
  // a thread that took a listener just before its removal but has not
  // entered it yet: it is not counted, so a count of zero right after the
  // removal proves nothing. Keep at least a second after the removal, then
  // wait until no call runs. Calls that entered the in-flight table after it
  // was emptied are let go as well.
  struct timeval start;
  kpi::microuptime(&start);
  for (;;) {
    const bool running = __atomic_load_n(&listenerInvocations, __ATOMIC_SEQ_CST) > 0;
    if (!running && (!removed || ElapsedMs(start) >= kListenerGraceMs)) return;
    if (running) scanning_.RemoveAll2(false);
    struct timespec ts = {1, 0};
    kpi::msleep(const_cast<int32_t*>(&listenerInvocations), nullptr, kpi::PUSER, NAME_LISTENER_DEBUG_MSG, &ts);
  }
}

// Control messages are single bytes in the same queue as the records; they are dropped silently
// once the queue is gone.
void com_Quovane_iokit_av_UserClient::QueueControl(uint8_t code) {
  kpi::IOLockLock(queue_lock_);
  if (queue_) queue_->enqueue(&code, 1);
  kpi::IOLockUnlock(queue_lock_);
}

// Ends the session under the open/close lock. Waiters are freed before the listeners are removed,
// because a sleeping listener call would hold up the drain in stopKauth. When no session is open
// it returns kIOReturnNotAttached, though a final close still does its part.
IOReturn com_Quovane_iokit_av_UserClient::closeUserClient(bool final_close) {
  if (!open_close_lock_) return kpi::kIOReturnNotAttached;
  kpi::IOLockLock(open_close_lock_);
  IOReturn result = kpi::kIOReturnSuccess;
  if (!provider_ || !provider_->isOpen(this)) {
    result = kpi::kIOReturnNotAttached;
  } else {
    provider_->close(this);
    scanning_.RemoveAll2(false);
    stopKauth();
    exclusions_.Clean(true, com_Quovane_settings::kExclSelf);
    settings_.Lock().LockExclusive();
    // Read and cleared under one exclusive lock, so a timeout close leads to one restart message
    // and the next session starts with the flag clear.
    bool restart = (settings_.StateLocked() & com_Quovane_settings::kStateRestartPending) != 0;
    settings_.StateLocked() &= ~com_Quovane_settings::kStateRestartPending;
    settings_.Lock().UnlockExclusive();
    if (restart) QueueControl(kControlRestart);
  }
  if (final_close) {
    // Sent even if no session was open. Clearing provider_ afterwards blocks any later open.
    QueueControl(kControlStop);
    provider_ = nullptr;
  }
  kpi::IOLockUnlock(open_close_lock_);
  return result;
}

bool com_Quovane_iokit_av_UserClient::ThreadClose() {
  // Counted before the thread exists, so that terminate cannot see 0 while a close is about to
  // start. A failed start takes the count back.
  kpi::OSIncrementAtomic(&pending_close_threads_);
  kpi::thread_t thread = nullptr;
  if (kpi::kernel_thread_start(CloseTask, this, &thread) != kpi::KERN_SUCCESS) {
    kpi::OSDecrementAtomic(&pending_close_threads_);
    return false;
  }
  // Gives up only the reference that starting the thread returned; the thread runs on.
  kpi::thread_deallocate(thread);
  return true;
}

void com_Quovane_iokit_av_UserClient::CloseTask(void* parameter, int) {
  auto* uc = static_cast<com_Quovane_iokit_av_UserClient*>(parameter);
  // Not final, so the client can open a new session after the restart message.
  uc->closeUserClient(false);
  kpi::OSDecrementAtomic(&uc->pending_close_threads_);
  kpi::wakeup(const_cast<int32_t*>(&uc->pending_close_threads_));
  kpi::thread_terminate(kpi::current_thread());
}

IOReturn com_Quovane_iokit_av_UserClient::ProcessIntOption(int32_t sub_code, int32_t value) {
  using namespace com_Quovane_settings;
  switch (sub_code) {
    case kOptMaxTimeouts:
      // Zero is accepted and switches off the limit on consecutive timeouts; negative values are
      // refused.
      if (value < 0) return kpi::kIOReturnBadArgument;
      kpi::IOLockLock(stats_lock_);
      max_consecutive_timeouts_ = static_cast<uint32_t>(value);
      kpi::IOLockUnlock(stats_lock_);
      return kpi::kIOReturnSuccess;
    case kOptExcludePid:
      if (value < 0 || !exclusions_.AddPID_Locked(value, nullptr, kExclList, 0)) return kpi::kIOReturnBadArgument;
      return kpi::kIOReturnSuccess;
    case kOptIncludePid:
      if (value < 0) return kpi::kIOReturnBadArgument;
      exclusions_.RemovePID_Locked(value, kExclList);
      return kpi::kIOReturnSuccess;
    case kOptClearPids:
      exclusions_.Clean(true, kExclList);
      return kpi::kIOReturnSuccess;
    case kOptOptionWord: {
      // The option bits come from the value; the protocol version stays.
      uint32_t v = static_cast<uint32_t>(value);
      // A failed exchange loads the current word into old, and the loop builds the new value from
      // that. A version stored at the same moment is thus not overwritten.
      uint32_t old = option_word_.load();
      while (!option_word_.compare_exchange_weak(old, (old & kOptionVersionMask) | (v & ~kOptionVersionMask))) {
      }
      return kpi::kIOReturnSuccess;
    }
    case kOptFlushCache:
      // Empties the verdict cache; with the hash in use, requests still waiting are kept.
      scanning_.RemoveAll2(true);
      return kpi::kIOReturnSuccess;
    default:
      return kpi::kIOReturnUnsupported;
  }
}

IOReturn com_Quovane_iokit_av_UserClient::cmdScanResult(const void* data, uint32_t size) {
  com_Quovane_iokit_av_protocol::ScanResult r;
  if (com_Quovane_iokit_av_protocol::ParseScanResult(data, size, &r) !=
      com_Quovane_iokit_av_protocol::ParseStatus::kOk) {
    return kpi::kIOReturnBadArgument;
  }
  // The result is ignored on purpose of the protocol: an answer may come after its request timed
  // out, and the client still gets success.
  scanning_.SetAndRemove(r.request_id, static_cast<uint32_t>(r.path_crc32), r.verdict);
  return kpi::kIOReturnSuccess;
}

IOReturn com_Quovane_iokit_av_UserClient::cmdStrUserClient(const void* data, uint32_t size) {
  com_Quovane_iokit_av_protocol::StrCommand c;
  if (com_Quovane_iokit_av_protocol::ParseStrCommand(data, size, &c) !=
      com_Quovane_iokit_av_protocol::ParseStatus::kOk) {
    return kpi::kIOReturnBadArgument;
  }
  // Types other than kStrExclude are entered as notify-only.
  int kind = c.type == kStrExclude ? com_Quovane_settings::kExclByName : com_Quovane_settings::kExclNotifyOnlyByName;
  return exclusions_.AddPID_Locked(c.pid, c.name, kind, c.flags) ? kpi::kIOReturnSuccess : kpi::kIOReturnError;
}

namespace {
kpi::IOService* MakeService() { return new (std::nothrow) com_Quovane_iokit_av; }
}  // namespace

const kpi::KextPersonality& IOKitQXAvPersonality() {
  // Built once on the first call and shared afterwards; it ties the class names to the functions
  // that create the service and its user client.
  static const kpi::KextPersonality p{kBundleIdentifier, kBundleVersion, kServiceClass, MakeService,
                                      kUserClientClass, com_Quovane_iokit_av_UserClient::Create};
  return p;
}
