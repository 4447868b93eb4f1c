/*
 * Wraps the quarantine library's C-style calls in methods that return Result or Error values.
 * Records handed out by the library are copied into Entry values and then given back, so callers
 * never hold library memory. Restore, Copy, Remove and Prune end in one shared restore call that
 * differs only by its flag, and Prune issues it from inside Walk's enumeration. Library statuses
 * become errors through FmtError, except that a failed start of an enumeration has its own text.
 * The methods share one store handle, which Close deletes and sets to null.
 */
#include "core/quarantine/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "core/quarantine/bridge.h"

namespace tavro::quarantine {
namespace {

// A null pointer reads as empty text, because building a std::string from null is undefined
// behaviour.
std::string Text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Seconds from the library kept within the years a Time can hold.
base::Time TimeFromSeconds(int64_t s) {
  constexpr int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  // Out-of-range values move to the nearest bound and are not rejected, so a record with an absurd
  // time still gives an Entry.
  if (s < kMin) s = kMin;
  if (s > kMax) s = kMax;
  return base::Time::FromUnix(s);
}

// Copies the texts and the metadata bytes out of the record, so the Entry stays usable after
// GoQuarReleaseData.
Entry FromRecord(const QuarData& d) {
  Entry e;
  e.Id = Text(d.quarId);
  e.Path = Text(d.path);
  e.ThreatName = Text(d.threatName);
  e.ScanStatus = d.scanStatus;
  e.Timestamp = TimeFromSeconds(d.quarantineTime);
  e.FileSize = static_cast<int64_t>(d.fileSize);
  // The metadata is a counted buffer, so its length comes from extraDataSize and not from a
  // terminator. Without a pointer or a positive size MetaJson stays empty.
  if (d.extraData != nullptr && d.extraDataSize > 0) {
    e.MetaJson.assign(static_cast<const char*>(d.extraData), d.extraDataSize);
  }
  return e;
}

// JSON text of a string; the kind table's texts are ASCII, anything else
// becomes valid UTF-8 first.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, pass the
  // test against 0x20 and be escaped as control characters.
  for (unsigned char c : base::ToValidUtf8(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += base::Sprintf("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The listed errors are built once, on the first call, and handed out again for each later match,
// which is what lets callers compare them with Is.
base::Error FmtError(int32_t code) {
  static const base::Error e1 = base::Error::New("not enough space");
  static const base::Error e2 = base::Error::New("io error");
  static const base::Error e3 = base::Error::New("already exists");
  static const base::Error e4 = base::Error::New("cannot delete");
  static const base::Error e5 = base::Error::New("no system resources");
  static const base::Error e7 = base::Error::New("path not found");
  static const base::Error e13 = base::Error::New("access denied");
  static const base::Error e20 = base::Error::New("maximum storage exceeded");
  static const base::Error e21 = base::Error::New("insufficient privileges");
  switch (code) {
    case 1: return e1;
    case 2: return e2;
    case 3: return e3;
    case 4: return e4;
    case 5: return e5;
    case 7: return e7;
    case 13: return e13;
    case 20: return e20;
    case 21: return e21;
    // An unlisted code builds a new error on each call: two errors for code 9 share the text
    // "error 9" but are not the same value for Is.
    default: return base::Errorf("error %d", code);
  }
}

// logger_ is read through the member sdk_, not the moved-from parameter. This works because sdk_
// is declared, and so initialised, before logger_; sdk must not be null.
Quarantine::Quarantine(std::shared_ptr<Sdk> sdk, QUAR_HANDLE handle, FileKindFn file_kind,
                       base::Clock* clock, int64_t max_file_size)
    : sdk_(std::move(sdk)), handle_(handle), file_kind_(std::move(file_kind)), clock_(clock),
      max_file_size_(max_file_size), logger_(sdk_->logger) {}

Quarantine::~Quarantine() { Close(); }

// The null handle marks a closed store, so the destructor can follow an explicit Close without
// deleting the handle twice.
void Quarantine::Close() {
  if (handle_ == nullptr) return;
  GoQuarDelete(lib(), handle_);
  handle_ = nullptr;
}

// Each failure, from an absent detector to an unknown kind, gives the empty object and no error,
// so Add goes on without a known kind.
std::string Quarantine::Metadata(const std::string& path, const FileKindFn& file_kind) {
  if (!file_kind) return "{}";
  // Non-blocking so that a FIFO put in the file's place cannot hold the
  // caller; only regular files are looked into.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return "{}";
  struct stat st;
  // Checked on the open descriptor, so the answer is about the very file that file_kind reads,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "{}";
  base::Result<FileKind> kind = file_kind(fd.get());
  if (!kind.ok() || kind->ext.empty() || kind->type.empty()) return "{}";
  // Members sorted by name.
  return "{\"ext\":" + JsonString(kind->ext) + ",\"type\":" + JsonString(kind->type) + "}";
}

base::Result<std::string> Quarantine::Add(const std::string& path, const std::string& threat) {
  // Read before the add, since a successful add moves the file away and leaves nothing at `path`
  // to inspect.
  std::string meta = Metadata(path, file_kind_);
  QuarData* rec = nullptr;
  QUAR_STATUS st = GoQuarAddFile(lib(), handle_, path.c_str(), threat.c_str(), 3, 0, nullptr, &rec);
  if (st == QUAR_E_MAX_STORAGE) {
    // Say which limit the file ran into; the code's own text stays first.
    struct stat info;
    // lstat measures the path itself, not a link's target. With no limit set, no file left to
    // measure or a size within the limit, the plain status error below is returned.
    if (max_file_size_ > 0 && ::lstat(path.c_str(), &info) == 0 && info.st_size > max_file_size_) {
      // Wrapping keeps the listed error as the cause, so Is still matches while the text carries
      // both sizes.
      return base::Error::Wrap(
          base::Sprintf("%s: file of %lld bytes is above the quarantine's limit of %lld bytes",
                        FmtError(st).Text().c_str(), static_cast<long long>(info.st_size),
                        static_cast<long long>(max_file_size_)),
          FmtError(st));
    }
  }
  if (st != QUAR_OK) return FmtError(st);
  std::string id = rec != nullptr ? Text(rec->quarId) : std::string();
  // The library copies the bytes; the store keeps the entry even when the
  // metadata cannot be written.
  GoQuarSetExtraData(lib(), handle_, id.c_str(), meta.data(), static_cast<int32_t>(meta.size()));
  GoQuarReleaseData(lib(), handle_, rec);
  return id;
}

// Returns the first error, whether from the library or from cb. Reaching the end of the store
// gives an empty error, which tests false.
base::Error Quarantine::Walk(const EntryCallback& cb) {
  QUAR_ENUM_HANDLE en = nullptr;
  QUAR_STATUS st = GoQuarEnumCreate(lib(), handle_, &en);
  if (st != QUAR_OK) return base::Errorf("enum create failed (%d)", st);
  base::Error err;
  for (;;) {
    QuarData* rec = nullptr;
    st = GoQuarEnumNext(lib(), en, &rec);
    if (st == QUAR_NO_MORE_ENTRIES) break;
    if (st != QUAR_OK) {
      err = FmtError(st);
      break;
    }
    // A success status without a record would be dereferenced below, so it counts as an I/O error.
    if (rec == nullptr) {
      err = FmtError(QUAR_E_IO);
      break;
    }
    Entry e = FromRecord(*rec);
    err = cb(e);
    // Released before err is looked at, so the record goes back even when the visitor stops the
    // walk.
    GoQuarReleaseData(lib(), handle_, rec);
    if (err) break;
  }
  if (err) logger_.Error("next entry", {err});
  // Each way out of the loop passes here, so the enumeration is deleted after a clean end, a
  // library error or a visitor's stop.
  GoQuarEnumDelete(lib(), handle_, en);
  return err;
}

base::Result<Entry> Quarantine::Get(const std::string& id) {
  QuarData* rec = nullptr;
  QUAR_STATUS st = GoQuarGetData(lib(), handle_, id.c_str(), &rec);
  if (st != QUAR_OK) return FmtError(st);
  if (rec == nullptr) return FmtError(QUAR_E_IO);
  Entry e = FromRecord(*rec);
  GoQuarReleaseData(lib(), handle_, rec);
  return e;
}

base::Error Quarantine::RestoreFlags(const std::string& id, const std::string& destination,
                                     int32_t flags) {
  QUAR_STATUS st =
      GoQuarRestoreFile(lib(), handle_, id.c_str(), destination.c_str(), flags, nullptr);
  return st == QUAR_OK ? base::Error() : FmtError(st);
}

base::Error Quarantine::Restore(const std::string& id, const std::string& destination) {
  return RestoreFlags(id, destination, QUAR_RESTORE_MOVE);
}

base::Error Quarantine::Copy(const std::string& id, const std::string& destination) {
  return RestoreFlags(id, destination, QUAR_RESTORE_COPY);
}

base::Error Quarantine::Remove(const std::string& id) {
  // The delete call also takes a destination, and the entry's own path is passed for it. An
  // unknown id already fails in this lookup.
  base::Result<Entry> e = Get(id);
  if (!e.ok()) return e.error();
  return RestoreFlags(id, e->Path, QUAR_RESTORE_DELETE);
}

base::Error Quarantine::Prune(std::chrono::nanoseconds max_age, std::vector<PrunedItem>* items) {
  // Taken once, so a long prune judges each entry against the same moment.
  const base::Time deadline = clock_->Now().Add(-max_age);
  return Walk([&](const Entry& e) -> base::Error {
    // With a max_age of 24 hours, an entry exactly 24 hours old stays and one a second older goes.
    if (!(e.Timestamp < deadline)) return base::Error();
    base::Error err = RestoreFlags(e.Id, e.Path, QUAR_RESTORE_DELETE);
    if (err) {
      logger_.Debug("prune failed", {{"id", e.Id}, {"qts", e.Timestamp}, {"path", e.Path}, err});
      items->push_back({e.Id, false});
    } else {
      logger_.Debug("pruned", {{"id", e.Id}, {"qts", e.Timestamp}, {"path", e.Path}});
      items->push_back({e.Id, true});
    }
    // A failed deletion is noted as an item with a false Outcome and the walk goes on; only
    // enumeration errors reach Prune's caller.
    return base::Error();
  });
}

}  // namespace tavro::quarantine
