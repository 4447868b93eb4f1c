// Exception and cache decisions, and the event records handed to the host.
#include <sys/stat.h>

#include <cstring>

#include "src/Varrowin/Varrowin/Trace.h"
#include "src/Varrowin/Varrowin/Varrowin.h"
#include "src/Varrowin/platform/system.h"

namespace {

// Masks the file type out of a mode: 0100644 & 0170000 = 0100000, a regular file.
constexpr uint32_t kIfmt = 0170000;

// Device nodes, directories and sockets count as special; symbolic links and FIFOs do not. A null
// file gives false.
bool Special(const es_file_t* f) {
  if (f == nullptr) return false;
  uint32_t t = f->stat.st_mode & kIfmt;
  return t == S_IFCHR || t == S_IFDIR || t == S_IFBLK || t == S_IFSOCK;
}

// The returned pointer is borrowed from the message and lives no longer than it.
const char* PathOf(const es_file_t* f) { return f == nullptr ? nullptr : f->path.data; }

// Holds the outcome of one exceptions_.FindPath call. The default values describe a path without
// any exception.
struct PathTest {
  bool exact = false;
  uint64_t ancestors = 0;
  uint64_t deepest = 0;
  // Looks at deepest alone; a 0x4 found only in ancestors has no effect.
  bool allow_cached() const { return (deepest & 0x4) != 0; }
  // With an exact match only deepest counts, and either of bits 0x1 and 0x2 will do. Without one,
  // just bit 0x1 counts, from deepest or ancestors. So deepest = 0x2 excepts the exact path but
  // nothing below it.
  bool excepted() const { return exact ? (deepest & 0x3) != 0 : ((deepest | ancestors) & 0x1) != 0; }
};

// Asks the file system on each call, so every record that carries a volume kind costs one statfs.
// A null path or a failed query gives 0.
uint32_t VolumeKind(const char* path) {
  statfs_t fs{};
  if (path == nullptr || statfs_path(path, &fs) != 0) return 0;
  return (fs.f_flags & MNT_LOCAL) != 0 ? 1 : 4;
}

// The token carries its own length, which is used instead of relying on a terminator. "/tmp" and
// "a" give "/tmp/a"; a token with null data leaves the trailing slash.
std::string Join(const std::string& dir, const es_string_token_t& name) {
  return dir + "/" + std::string(name.data == nullptr ? "" : name.data, name.data == nullptr ? 0 : name.length);
}

}  // namespace

// Turns a mode into the compact type code used in the records: 0100644 gives 1 and 040755 gives 2.
uint32_t EktUmFileType(uint32_t mode) {
  switch (mode & kIfmt) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFBLK: return 3;
    case S_IFCHR: return 4;
    case S_IFLNK: return 5;
    case S_IFSOCK: return 6;
    case S_IFIFO: return 7;
    // A mode without type bits has its own code, distinct from 0, which stands for an unrecognised
    // type.
    case 0: return 8;
    default: return 0;
  }
}

// Decides whether an event is settled without the host. On true, ev.verdict is 2 or 3 where a
// branch set it and otherwise stays as the caller left it. The call also has side effects: it
// drops outdated cached verdicts, records writes and maps in file_info_, and sets the excepted
// flags that _CreateUmEvent copies into records, so it has to run before that method. Message and
// process must not be null.
bool EndpointSecurityUm::_event_excepted(EsEventEx& ev) {
  const es_message_t* m = ev.message;
  uint64_t flags = ev.md.except_flags;
  const audit_token_t& token = m->process->audit_token;
  // The whole process is exempt for this client. Its token goes into the exception cache, if there
  // is one, whatever the event type.
  if ((flags & 0x2) && ev.client == clients_[kFileClient]) {
    if (file_exception_cache_) file_exception_cache_->Add(ev.client, token);
    return true;
  }
  // The same for the process client, with its own flag and cache.
  if ((flags & 0x8) && ev.client == clients_[kProcClient]) {
    if (proc_exception_cache_) proc_exception_cache_->Add(ev.client, token);
    return true;
  }
  // A null path yields the default PathTest, so no exception applies.
  auto test = [&](const char* path) {
    PathTest t;
    if (path != nullptr) t.exact = exceptions_.FindPath(path, &t.ancestors, &t.deepest);
    return t;
  };
  // Cached bits are not EktUmVerdict values: here 0x1 is allow and 0x2 is deny, whereas a verdict
  // of 2 is allow with caching. Hence a hit on 0x2 is answered with verdict 3. Without a cache
  // every lookup misses and leaves bits at 0.
  auto lookup = [&](const FileUnique& key, uint32_t* bits) {
    *bits = 0;
    return verdict_cache_ != nullptr && verdict_cache_->Get(key, bits);
  };
  auto invalidate = [&](const FileUnique& key) {
    if (verdict_cache_) verdict_cache_->Invalidate(key);
  };
  const es_events_t& e = m->event;
  switch (m->event_type) {
    case ES_EVENT_TYPE_AUTH_EXEC: case ES_EVENT_TYPE_NOTIFY_EXEC: case ES_EVENT_TYPE_NOTIFY_FORK:
    case ES_EVENT_TYPE_NOTIFY_EXIT: case ES_EVENT_TYPE_AUTH_SIGNAL: case ES_EVENT_TYPE_NOTIFY_SIGNAL:
    case ES_EVENT_TYPE_NOTIFY_GET_TASK: case ES_EVENT_TYPE_AUTH_GET_TASK:
      // Reached by any client, so the process flag also covers events that did not arrive through
      // the process client.
      return (flags & 0x8) != 0;
    case ES_EVENT_TYPE_AUTH_KEXTLOAD: case ES_EVENT_TYPE_NOTIFY_KEXTLOAD: case ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD:
      return (flags & 0x1) != 0;
    case ES_EVENT_TYPE_AUTH_OPEN: case ES_EVENT_TYPE_NOTIFY_OPEN: {
      const es_file_t* f = e.open.file;
      if (Special(f)) {
        ev.verdict = 2;
        return true;
      }
      // These cases return true without touching ev.verdict, so no caching is requested here.
      if ((flags & 0x4) || f->stat.st_size == 0 || strcmp(PathOf(f), "/usr/lib/dyld") == 0) return true;
      PathTest t = test(PathOf(f));
      EKT_TRACE("[INFO] FileOpen %s found %d flags %lld %lld", PathOf(f), t.exact,
                static_cast<long long>(t.ancestors), static_cast<long long>(t.deepest));
      // Tested before excepted(), so a path with both kinds of flag gets the cacheable answer and
      // first_excepted stays unset.
      if (t.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      if (t.excepted()) {
        ev.first_excepted = true;
        return true;
      }
      // KnowFile supplies ev.file, the key for the lookups below. Without an identity there is
      // nothing to look up, and the event is not excepted.
      if (!KnowFile(ev, f)) return false;
      uint32_t bits = 0;
      // An open for writing may change the content, so a stored allow can't be reused. With bits =
      // 1 the entry is dropped and false returned; with bits = 2 the deny still stands.
      if (static_cast<uint32_t>(e.open.fflag) & FWRITE) {
        if (lookup(ev.file, &bits) && (bits & 0x2)) {
          ev.verdict = 3;
          return true;
        }
        invalidate(ev.file);
        return false;
      }
      if (lookup(ev.file, &bits)) {
        // Compared for equality, so an entry with both bits set (3) settles nothing and the event
        // goes on.
        if (bits == 1) return true;
        if (bits == 2) {
          ev.verdict = 3;
          return true;
        }
      }
      return false;
    }
    case ES_EVENT_TYPE_AUTH_RENAME: case ES_EVENT_TYPE_NOTIFY_RENAME: {
      const es_file_t* s = e.rename.source;
      if (Special(s)) {
        ev.verdict = 2;
        return true;
      }
      if ((flags & 0x4) || s->stat.st_size == 0) return true;
      std::string d;
      bool has_d = false;
      if (e.rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        const es_file_t* ex = e.rename.destination.existing_file;
        FileUnique k;
        // The file at the destination is about to be replaced, so its stored verdict goes. A
        // separate key is used because ev.file is meant for the source.
        if (Identity(ex, &k)) invalidate(k);
        d = PathOf(ex);
        has_d = true;
      } else if (e.rename.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        d = Join(PathOf(e.rename.destination.new_path.dir), e.rename.destination.new_path.filename);
        has_d = true;
      }
      // An unknown destination type leaves td empty, which can neither allow nor except.
      PathTest td = has_d ? test(d.c_str()) : PathTest{};
      if (td.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      // Either path alone is enough for the cacheable allow, and the destination is tried first.
      PathTest ts = test(PathOf(s));
      if (ts.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      ev.first_excepted = ts.excepted();
      ev.second_excepted = has_d && td.excepted();
      // Both sides must be excepted to settle the rename. With one side only, the event goes on
      // and the flags tell the host which side it was.
      if (ev.first_excepted && ev.second_excepted) return true;
      if (!KnowFile(ev, s)) return false;
      uint32_t bits = 0;
      if (lookup(ev.file, &bits)) {
        // Deny is tested first, so it wins if both bits are set.
        if (bits & 0x2) {
          ev.verdict = 3;
          return true;
        }
        if (bits & 0x1) return true;
      }
      return false;
    }
    case ES_EVENT_TYPE_AUTH_UNLINK: case ES_EVENT_TYPE_NOTIFY_UNLINK: {
      const es_file_t* t = e.unlink.target;
      if (Special(t)) {
        ev.verdict = 2;
        return true;
      }
      if (flags & 0x4) return true;
      PathTest pt = test(PathOf(t));
      if (pt.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      if (pt.excepted()) {
        ev.first_excepted = true;
        return true;
      }
      if (!KnowFile(ev, t)) return false;
      uint32_t bits = 0;
      if (!lookup(ev.file, &bits)) return false;
      if (bits & 0x2) {
        ev.verdict = 3;
        return true;
      }
      // The file is going away, so its entry is dropped, but only when it isn't a deny. bits is a
      // local copy, so it can still decide the result afterwards.
      invalidate(ev.file);
      return (bits & 0x1) != 0;
    }
    case ES_EVENT_TYPE_NOTIFY_CLOSE: {
      const es_file_t* t = e.close.target;
      // A close without modification leaves the content, and thus any stored verdict, as it was.
      if (!e.close.modified) return true;
      if ((flags & 0x4) || t->stat.st_size == 0) return true;
      PathTest pt = test(PathOf(t));
      if (pt.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      if (pt.excepted()) {
        ev.first_excepted = true;
        return true;
      }
      if (!KnowFile(ev, t)) return false;
      // The content has changed, so the old verdict no longer describes it; returning false lets
      // the event go on.
      invalidate(ev.file);
      return false;
    }
    case ES_EVENT_TYPE_NOTIFY_CREATE: case ES_EVENT_TYPE_AUTH_CREATE: {
      if (flags & 0x4) return true;
      std::string p;
      bool has_p = false;
      if (e.create.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        const es_file_t* ex = e.create.destination.existing_file;
        // Creating over an existing file replaces its content, so the verdict stored for it is
        // dropped before the path is tested.
        if (KnowFile(ev, ex)) invalidate(ev.file);
        p = PathOf(ex);
        has_p = true;
      } else if (e.create.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        p = Join(PathOf(e.create.destination.new_path.dir), e.create.destination.new_path.filename);
        has_p = true;
      }
      // Neither destination form was given, so there is no path to match.
      if (!has_p) return false;
      PathTest pt = test(p.c_str());
      if (pt.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      if (pt.excepted()) {
        ev.first_excepted = true;
        return true;
      }
      return false;
    }
    case ES_EVENT_TYPE_NOTIFY_EXCHANGEDATA: case ES_EVENT_TYPE_AUTH_EXCHANGEDATA: {
      const es_file_t* a = e.exchangedata.file1;
      const es_file_t* b = e.exchangedata.file2;
      // Both files must be special here; one special file alone doesn't settle the exchange.
      if (Special(a) && Special(b)) {
        ev.verdict = 2;
        return true;
      }
      if (flags & 0x4) return true;
      if (a->stat.st_size == 0 && b->stat.st_size == 0) return true;
      PathTest ta = test(PathOf(a));
      if (ta.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      PathTest tb = test(PathOf(b));
      if (tb.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      ev.first_excepted = ta.excepted();
      ev.second_excepted = tb.excepted();
      if (ev.first_excepted && ev.second_excepted) return true;
      uint32_t bits_a = 0, bits_b = 0;
      // The first file uses ev.file and the second its own key kb, as a second KnowFile call would
      // replace the first key. If either identity is missing, that side counts as a miss and its
      // bits stay 0.
      bool hit_a = KnowFile(ev, a) && lookup(ev.file, &bits_a);
      FileUnique kb;
      bool hit_b = Identity(b, &kb) && lookup(kb, &bits_b);
      // Stored verdicts help only when they agree: 2 and 2 deny, 1 and 1 allow. For a mix such as
      // 1 and 2, both entries are dropped and the event goes on, because the contents are about to
      // trade places.
      if (hit_a && hit_b && bits_a == 2 && bits_b == 2) {
        ev.verdict = 3;
        return true;
      }
      if (hit_a && hit_b && bits_a == 1 && bits_b == 1) return true;
      if (hit_a) invalidate(ev.file);
      if (hit_b) invalidate(kb);
      return false;
    }
    case ES_EVENT_TYPE_NOTIFY_LINK: case ES_EVENT_TYPE_AUTH_LINK: {
      const es_file_t* s = e.link.source;
      if (Special(s)) {
        ev.verdict = 2;
        return true;
      }
      if (flags & 0x4) return true;
      PathTest ts = test(PathOf(s));
      if (ts.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      std::string d = Join(PathOf(e.link.target_dir), e.link.target_filename);
      // The new link's path is tested only for the cacheable allow; whether the event is excepted
      // depends on the source alone.
      if (test(d.c_str()).allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      if (ts.excepted()) {
        ev.first_excepted = true;
        return true;
      }
      if (!KnowFile(ev, s)) return false;
      uint32_t bits = 0;
      if (lookup(ev.file, &bits)) {
        if (bits & 0x2) {
          ev.verdict = 3;
          return true;
        }
        if (bits & 0x1) return true;
      }
      return false;
    }
    case ES_EVENT_TYPE_NOTIFY_SETEXTATTR: case ES_EVENT_TYPE_AUTH_SETEXTATTR:
    case ES_EVENT_TYPE_NOTIFY_SETMODE: case ES_EVENT_TYPE_AUTH_SETMODE:
    case ES_EVENT_TYPE_NOTIFY_SETOWNER: case ES_EVENT_TYPE_AUTH_SETOWNER: {
      bool xattr = m->event_type == ES_EVENT_TYPE_NOTIFY_SETEXTATTR || m->event_type == ES_EVENT_TYPE_AUTH_SETEXTATTR;
      bool mode = m->event_type == ES_EVENT_TYPE_NOTIFY_SETMODE || m->event_type == ES_EVENT_TYPE_AUTH_SETMODE;
      // The event data is a union, so the member read must match the event type.
      const es_file_t* t = xattr ? e.setextattr.target : mode ? e.setmode.target : e.setowner.target;
      if (Special(t)) {
        ev.verdict = 2;
        return true;
      }
      if (flags & 0x4) return true;
      PathTest pt = test(PathOf(t));
      if (pt.allow_cached()) {
        // Extended attribute events keep the caller's verdict, while mode and owner changes are
        // answered with a cacheable allow.
        if (!xattr) ev.verdict = 2;
        return true;
      }
      if (pt.excepted()) {
        ev.first_excepted = true;
        return true;
      }
      return false;
    }
    case ES_EVENT_TYPE_NOTIFY_WRITE: {
      const es_file_t* t = e.write.target;
      uint32_t type = t->stat.st_mode & kIfmt;
      // Narrower than Special(): only device nodes are settled here.
      if (type == S_IFCHR || type == S_IFBLK) {
        ev.verdict = 2;
        return true;
      }
      if (flags & 0x4) return true;
      if (!KnowFile(ev, t)) return false;
      // Records the process as a writer, so that later opens can report the file as write_mapped.
      // False lets the write event itself go on.
      file_info_.OnWrite(audit_token_to_pid(token), ev.file);
      return false;
    }
    case ES_EVENT_TYPE_AUTH_MMAP: {
      if (flags & 0x4) return true;
      if (!KnowFile(ev, e.mmap.source)) return false;
      // The mapping is counted in the same way, and the event goes on as well.
      file_info_.OnMmap(audit_token_to_pid(token), ev.file);
      return false;
    }
    case ES_EVENT_TYPE_AUTH_CLONE: case ES_EVENT_TYPE_NOTIFY_CLONE: {
      const es_file_t* s = e.clone.source;
      if (Special(s)) {
        ev.verdict = 2;
        return true;
      }
      if ((flags & 0x4) || s->stat.st_size == 0) return true;
      PathTest ts = test(PathOf(s));
      if (ts.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      std::string d = Join(PathOf(e.clone.target_dir), e.clone.target_name);
      PathTest td = test(d.c_str());
      if (td.allow_cached()) {
        ev.verdict = 2;
        return true;
      }
      // The cached verdict is consulted before the exceptions, so a stored deny holds even if both
      // paths are excepted.
      if (KnowFile(ev, s)) {
        uint32_t bits = 0;
        if (lookup(ev.file, &bits)) {
          if (bits == 1) return true;
          if (bits == 2) {
            ev.verdict = 3;
            return true;
          }
        }
      }
      ev.first_excepted = ts.excepted();
      ev.second_excepted = td.excepted();
      // As with rename, both sides are needed. A single excepted side is only noted in ev.
      return ev.first_excepted && ev.second_excepted;
    }
    default:
      return false;
  }
}

namespace {

// Fills the header from the process's audit token. Fields of a missing executable are not written,
// so the caller must have zeroed the record.
void FillProcess(EktUmEvent* r, const es_process_t* p) {
  const audit_token_t& t = p->audit_token;
  r->hdr.audit_uid = audit_token_to_auid(t);
  r->hdr.egid = audit_token_to_egid(t);
  r->hdr.ruid = audit_token_to_ruid(t);
  r->hdr.rgid = audit_token_to_rgid(t);
  r->hdr.pid = static_cast<uint32_t>(audit_token_to_pid(t));
  // The original parent stays the same even if the process is later reparented.
  r->hdr.ppid = static_cast<uint32_t>(p->original_ppid);
  if (p->executable != nullptr) {
    // A truncated path could name a different file, so null is stored instead.
    r->hdr.path = p->executable->path_truncated ? nullptr : p->executable->path.data;
    r->hdr.inode = p->executable->stat.st_ino;
    r->hdr.device = p->executable->stat.st_dev;
  }
}

// Passing null to a %s conversion is undefined, so trace arguments go through here.
const char* S(const char* s) { return s == nullptr ? "(null)" : s; }

// The trailing slashes keep matches to whole directories: "/usr/bin/" does not match
// "/usr/bin2/x".
constexpr const char* kSystemPrefixes[] = {"/usr/libexec/", "/System/Library/CoreServices/",
                                           "/System/Library/PrivateFrameworks/", "/usr/bin/"};

}  // namespace

std::unique_ptr<EktUmEvent> EndpointSecurityUm::_CreateUmEvent(EsEventEx& ev) {
  const es_message_t* m = ev.message;
  if (m == nullptr) {
    EKT_TRACE("Event from endpoint security is null");
    return nullptr;
  }
  EKT_TRACE("Processing event type %d", static_cast<int>(m->event_type));
  uint32_t id = EndpointSecurityEventToEktUmEvent(m->event_type);
  if (id == kNotSupported || m->process == nullptr) return nullptr;
  // The nothrow form gives null when memory runs out, which the next line passes on as a missing
  // record.
  std::unique_ptr<EktUmEvent> rec(new (std::nothrow) EktUmEvent);
  if (!rec) return nullptr;
  // new leaves the struct uninitialised. Clearing it gives null pointers and zero padding, so the
  // cases below write only what applies.
  memset(rec.get(), 0, sizeof(EktUmEvent));
  EktUmEvent* r = rec.get();
  r->hdr.event_id = id;
  r->hdr.auth = m->action_type == ES_ACTION_TYPE_AUTH ? 1 : 0;
  ev.answer_with_flags = false;
  const es_events_t& e = m->event;
  const char* proc_path = r->hdr.path;
  // Exec (11) and fork (12) don't describe the acting process in the usual way and fill the header
  // themselves.
  if (id != 11 && id != 12) {
    FillProcess(r, m->process);
    proc_path = r->hdr.path;
  }
  void* self = r;
  switch (id) {
    case 0: {
      if (e.create.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        r->u.create.target = e.create.destination.existing_file->path.data;
      } else if (e.create.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        r->u.create.target = e.create.destination.new_path.dir->path.data;
        r->u.create.name = e.create.destination.new_path.filename.data;
      }
      EKT_TRACE("[FILE CREATE] [%p] File: [%s, %s], proc: [%d, %s]", self, S(r->u.create.target), S(r->u.create.name),
                r->hdr.pid, S(proc_path));
      break;
    }
    case 1: {
      const es_file_t* f = e.open.file;
      // Endpoint Security expects an open to be answered with a set of permitted flags instead of
      // plain allow or deny.
      ev.answer_with_flags = true;
      ev.open_flags = static_cast<uint32_t>(e.open.fflag);
      // Only opens without write access may be cached: fflag 0x1 (FREAD) is cacheable, 0x3 (FREAD
      // and FWRITE) is not.
      ev.cacheable = (ev.open_flags & FWRITE) == 0;
      r->u.open.path = f->path.data;
      r->u.open.fflag = ev.open_flags;
      r->u.open.file_type = EktUmFileType(f->stat.st_mode);
      r->u.open.size = static_cast<uint64_t>(f->stat.st_size);
      r->u.open.inode = f->stat.st_ino;
      r->u.open.device = f->stat.st_dev;
      r->u.open.volume_kind = VolumeKind(f->path.data);
      // KnowFile must come first, since it supplies the key that IsWriteMapped uses. A file
      // without an identity is reported as 0.
      r->u.open.write_mapped = KnowFile(ev, f) && file_info_.IsWriteMapped(ev.file) ? 1 : 0;
      EKT_TRACE("[FILE OPEN] [%p] File: [%s, %s], proc: %s, flags: 0x%02x", self, S(f->path.data), "", S(proc_path),
                ev.open_flags);
      break;
    }
    case 2: {
      const es_file_t* f = e.unlink.target;
      r->u.del.path = f->path.data;
      r->u.del.inode = f->stat.st_ino;
      r->u.del.device = f->stat.st_dev;
      r->u.del.volume_kind = VolumeKind(f->path.data);
      EKT_TRACE("[FILE DELETE] [%p] File: [%s, %s], proc: %s", self, S(f->path.data), "", S(proc_path));
      break;
    }
    case 3:
      r->u.link.source = e.link.source->path.data;
      r->u.link.dir = e.link.target_dir->path.data;
      r->u.link.name = e.link.target_filename.data;
      EKT_TRACE("[FILE LINK] [%p] File [%s] -> [%s], proc: %s", self, S(r->u.link.source), S(r->u.link.name),
                S(proc_path));
      break;
    case 4: {
      ev.cacheable = true;
      const es_file_t* s = e.rename.source;
      r->u.rename.source = s->path.data;
      const es_file_t* d = nullptr;
      if (e.rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        d = e.rename.destination.existing_file;
        r->u.rename.dest_exists = 1;
      } else if (e.rename.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        // The new file doesn't exist yet, so the directory stands in and supplies the inode,
        // device and size below.
        d = e.rename.destination.new_path.dir;
        r->u.rename.name = e.rename.destination.new_path.filename.data;
      }
      if (d != nullptr) {
        r->u.rename.dest = d->path.data;
        r->u.rename.dest_inode = d->stat.st_ino;
        r->u.rename.dest_device = d->stat.st_dev;
        r->u.rename.dest_size = static_cast<uint64_t>(d->stat.st_size);
      }
      r->u.rename.src_inode = s->stat.st_ino;
      r->u.rename.src_device = s->stat.st_dev;
      r->u.rename.src_size = static_cast<uint64_t>(s->stat.st_size);
      r->u.rename.src_file_type = EktUmFileType(s->stat.st_mode);
      r->u.rename.src_volume_kind = VolumeKind(s->path.data);
      // Both flags were worked out earlier by _event_excepted.
      r->u.rename.dest_excepted = ev.second_excepted ? 1 : 0;
      r->u.rename.src_excepted = ev.first_excepted ? 1 : 0;
      EKT_TRACE("[FILE RENAME] [%p] File [%s] -> [%s], proc: %s", self, S(s->path.data), S(r->u.rename.dest),
                S(proc_path));
      break;
    }
    case 5:
      r->u.setmode.path = e.setmode.target->path.data;
      r->u.setmode.mode = e.setmode.mode;
      EKT_TRACE("[FILE SETMODE] [%p] File [%s] mode [%d] proc: %s", self, S(r->u.setmode.path),
                static_cast<int>(r->u.setmode.mode), S(proc_path));
      break;
    case 6:
      r->u.setowner.path = e.setowner.target->path.data;
      r->u.setowner.uid = e.setowner.uid;
      r->u.setowner.gid = e.setowner.gid;
      EKT_TRACE("[FILE SETOWNER] [%p] File [%s] ownwer [%d, %d] proc: %s", self, S(r->u.setowner.path),
                static_cast<int>(e.setowner.uid), static_cast<int>(e.setowner.gid), S(proc_path));
      break;
    case 7: {
      const es_file_t* a = e.exchangedata.file1;
      const es_file_t* b = e.exchangedata.file2;
      r->u.exchange.first = a->path.data;
      r->u.exchange.second = b->path.data;
      r->u.exchange.second_inode = b->stat.st_ino;
      r->u.exchange.first_inode = a->stat.st_ino;
      r->u.exchange.second_size = static_cast<uint64_t>(b->stat.st_size);
      r->u.exchange.first_size = static_cast<uint64_t>(a->stat.st_size);
      r->u.exchange.second_device = b->stat.st_dev;
      r->u.exchange.first_device = a->stat.st_dev;
      r->u.exchange.second_excepted = ev.second_excepted ? 1 : 0;
      r->u.exchange.first_excepted = ev.first_excepted ? 1 : 0;
      EKT_TRACE("[FILE EXCHANGE] [%p] File [%s] File [%s] proc: %s", self, S(a->path.data), S(b->path.data),
                S(proc_path));
      break;
    }
    case 8:
      r->u.setxattr.path = e.setextattr.target->path.data;
      r->u.setxattr.one = 1;
      r->u.setxattr.name = e.setextattr.extattr.data;
      EKT_TRACE("[SETXATTR] [%p] File: %s xattr %s, proc: %s", self, S(r->u.setxattr.path), S(r->u.setxattr.name),
                S(proc_path));
      break;
    case 9: {
      ev.cacheable = true;
      const es_file_t* s = e.clone.source;
      r->u.clone.source = s->path.data;
      r->u.clone.dir = e.clone.target_dir->path.data;
      r->u.clone.name = e.clone.target_name.data;
      r->u.clone.src_inode = s->stat.st_ino;
      r->u.clone.src_device = s->stat.st_dev;
      r->u.clone.src_file_type = EktUmFileType(s->stat.st_mode);
      r->u.clone.src_excepted = ev.first_excepted ? 1 : 0;
      EKT_TRACE("[FILE CLONE] [%p] File [%s] -> [%s] proc: %s", self, S(s->path.data), S(r->u.clone.name),
                S(proc_path));
      break;
    }
    case 10: {
      const es_file_t* f = e.write.target;
      r->u.write.path = f->path.data;
      r->u.write.volume_kind = VolumeKind(f->path.data);
      r->u.write.file_type = EktUmFileType(f->stat.st_mode);
      EKT_TRACE("[FILE WRITE] [%p] File [%s]", self, S(f->path.data));
      break;
    }
    case 11: {
      const es_process_t* target = e.exec.target;
      // The header describes the target, the process as it will be once the new image runs, not
      // the image that called exec.
      FillProcess(r, target);
      const es_file_t* exe = target->executable;
      // ev keeps its own terminated copy of the path, built from the token's length; a null token
      // becomes an empty string.
      ev.exe_path.assign(exe->path.data == nullptr ? "" : exe->path.data, exe->path.data == nullptr ? 0 : exe->path.length);
      r->hdr.path = ev.exe_path.c_str();
      uint32_t argc = es_exec_arg_count(&e.exec);
      // Clears what an earlier use of ev may have left before appending.
      ev.args.clear();
      for (uint32_t i = 0; i < argc; ++i) {
        es_string_token_t a = es_exec_arg(&e.exec, i);
        // Stops at the first zero byte or at the token's length, whichever comes first. "ls" and
        // "-l" end up as "ls -l" with argc 2.
        ev.args.append(a.data == nullptr ? "" : a.data, a.data == nullptr ? 0 : strnlen(a.data, a.length));
        if (i + 1 < argc) ev.args.push_back(' ');
      }
      r->u.exec.inode = exe->stat.st_ino;
      r->u.exec.device = exe->stat.st_dev;
      r->u.exec.one = 1;
      r->u.exec.argc = argc;
      // Taken after the loop, because appending may move the string's buffer.
      r->u.exec.args = ev.args.c_str();
      r->u.exec.volume_kind = VolumeKind(ev.exe_path.c_str());
      // An exec by an original child of pid 1 (launchd) into one of the system directories is
      // allowed at once, without waiting for the host. The record is still built and returned, and
      // answered_early marks that the message already has its one answer. The false argument keeps
      // Endpoint Security from caching the result.
      if (m->action_type == ES_ACTION_TYPE_AUTH && m->process->original_ppid == 1) {
        for (const char* prefix : kSystemPrefixes) {
          if (ev.exe_path.compare(0, strlen(prefix), prefix) == 0) {
            es_respond_auth_result(ev.client, m, ES_AUTH_RESULT_ALLOW, false);
            ev.answered_early = true;
            break;
          }
        }
      }
      EKT_TRACE("[PROC EXEC] [%p] Proc %s argv %s pid %d", self, ev.exe_path.c_str(), ev.args.c_str(), r->hdr.pid);
      break;
    }
    case 12: {
      const es_process_t* p = m->process;
      const audit_token_t& t = p->audit_token;
      r->hdr.audit_uid = audit_token_to_auid(t);
      r->hdr.egid = audit_token_to_egid(t);
      r->hdr.ruid = audit_token_to_ruid(t);
      r->hdr.rgid = audit_token_to_rgid(t);
      // The pid comes from the child, while the user and group ids come from the forking process,
      // which becomes ppid.
      r->hdr.pid = static_cast<uint32_t>(audit_token_to_pid(e.fork.child->audit_token));
      r->hdr.ppid = static_cast<uint32_t>(audit_token_to_pid(t));
      // The child still runs its parent's image, so the parent's path applies.
      if (p->executable != nullptr && !p->executable->path_truncated) r->hdr.path = p->executable->path.data;
      EKT_TRACE("[PROC FORK] [%p] Proc [%d, %s]", self, r->hdr.pid, S(r->hdr.path));
      break;
    }
    case 13:
    case 14: {
      // Both events share one body view, but the target must be read from the union member that
      // belongs to the id.
      const es_process_t* target = id == 13 ? e.signal.target : e.get_task.target;
      r->u.signal.pid = static_cast<uint32_t>(audit_token_to_pid(target->audit_token));
      r->u.signal.ppid = static_cast<uint32_t>(target->original_ppid);
      if (target->executable != nullptr) {
        r->u.signal.path = target->executable->path_truncated ? nullptr : target->executable->path.data;
        r->u.signal.inode = target->executable->stat.st_ino;
        r->u.signal.device = target->executable->stat.st_dev;
      }
      if (id == 13) {
        r->u.signal.sig = static_cast<uint32_t>(e.signal.sig);
        EKT_TRACE("[PROC SIGNAL] [%p] Sender [%d, %s] target [%d, %s] sig [%d]", self, r->hdr.pid, S(proc_path),
                  r->u.signal.pid, S(r->u.signal.path), e.signal.sig);
      } else {
        EKT_TRACE("[PROC OPEN] [%p] Sender [%d, %s] target [%d, %s]", self, r->hdr.pid, S(proc_path), r->u.signal.pid,
                  S(r->u.signal.path));
      }
      break;
    }
    case 15:
    case 16:
      // Also valid for unload, as both kext event structs begin with the identifier.
      r->u.kext.bundle_id = e.kextload.identifier.data;
      if (id == 15) {
        EKT_TRACE("[KEXT LOAD] [%p] File [%s] proc: %s", self, S(r->u.kext.bundle_id), S(proc_path));
      } else {
        EKT_TRACE("[KEXT UNLOAD] [%p] File [%s] proc: %s", self, S(r->u.kext.bundle_id), S(proc_path));
      }
      break;
    case 18: {
      const es_file_t* f = e.close.target;
      r->u.close.path = f->path.data;
      r->u.close.file_type = EktUmFileType(f->stat.st_mode);
      r->u.close.size = static_cast<uint64_t>(f->stat.st_size);
      r->u.close.inode = f->stat.st_ino;
      r->u.close.device = f->stat.st_dev;
      r->u.close.volume_kind = VolumeKind(f->path.data);
      // Taken from ev as the caller set it; unlike the open case, file_info_ is not asked here.
      r->u.close.still_tracked = ev.still_tracked ? 1 : 0;
      EKT_TRACE("[FILE CLOSE] [%p] File: [%s, %s], proc: %s", self, S(f->path.data), "", S(proc_path));
      break;
    }
    case 19: {
      const es_statfs_t* s = e.mount.statfs;
      // These are arrays inside the message's statfs, so only their addresses are stored.
      r->u.mount.fstypename = s->f_fstypename;
      r->u.mount.mntonname = s->f_mntonname;
      r->u.mount.mntfromname = s->f_mntfromname;
      r->u.mount.fsid = s->f_fsid;
      r->u.mount.flags = s->f_flags;
      r->u.mount.type = s->f_type;
      EKT_TRACE("[MOUNT] [%p] File: %s from %s type %s, proc: %s", self, s->f_mntonname, s->f_mntfromname,
                s->f_fstypename, S(proc_path));
      break;
    }
    case 20:
      r->u.exit.status = static_cast<uint32_t>(e.exit.stat);
      EKT_TRACE("[PROCESS_EXIT] [%p] Proc pid[%d] ppid[%d] exit status[%d]", self, r->hdr.pid, r->hdr.ppid,
                e.exit.stat);
      break;
    default:
      // Ids without a case, such as 17, end here, and the unique_ptr frees the record.
      return nullptr;
  }
  return rec;
}
