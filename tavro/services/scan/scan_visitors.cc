/*
 * Builds the event of one scanned file over several callbacks. OnFileStart resets the per-file
 * state and asks the clean-file cache, where a hit sends the event at once; otherwise OnOpenedFile
 * lends out the descriptor the lookup left open, OnObjectAction folds each object's result into
 * the event, and OnFileComplete sends it and may teach the cache. These calls share the event, the
 * threat names and the cache token, so they must come in that order for one file at a time.
 * Process scans use a callback that copies a stored event per process and locks only its map.
 */
#include "tavro/services/scan/scan_visitors.h"

#include <fcntl.h>

#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/platform/file_type.h"

namespace tavro::services {
namespace {

constexpr int64_t kStatusFailed = 0;
constexpr int64_t kStatusClean = 1;
constexpr int64_t kStatusDisinfected = 2;
constexpr int64_t kStatusInfected = 3;
constexpr int64_t kStatusSuspicious = 4;
constexpr int64_t kStatusDeleted = 5;
constexpr int64_t kStatusUpdateFailed = 8;
constexpr int64_t kStatusPasswordProtected = 10;
// 0x80001000 as the engine's signed 32-bit status, widened with its sign.
constexpr int64_t kStatusFlagUpdateFailed = static_cast<int32_t>(0x80001000u);

constexpr int64_t kThreatPup = 6;
constexpr int64_t kThreatArchbomb = 7;

constexpr int kEngineDisinfect = 10;
constexpr int kEngineDelete = 5;
constexpr int kEngineNone = 1;
constexpr int kEngineFailedWhileDisinfecting = 2;
constexpr int kEngineProcess = 3;

bool IsFailure(int64_t status) {
  return status == kStatusFailed || status == kStatusUpdateFailed || status == kStatusFlagUpdateFailed;
}

std::atomic<int64_t>& EventCounter() {
  // A function-local static is initialised once even under concurrent first calls, and every
  // visitor in the process draws from it.
  static std::atomic<int64_t> counter{0};
  return counter;
}

}  // namespace

std::string NextEventId() {
  // Relaxed order is enough because only the uniqueness of the number matters. At second
  // 1700000000 with the counter at 0, the id is "17000000001".
  const int64_t n = EventCounter().fetch_add(1, std::memory_order_relaxed) + 1;
  return std::to_string(static_cast<int64_t>(::time(nullptr))) + std::to_string(n);
}

int EngineActionFor(::services::ScanAction action) {
  switch (action) {
    case ::services::Disinfect:
      return kEngineDisinfect;
    case ::services::Delete:
      return kEngineDelete;
    default:
      return kEngineNone;
  }
}

FsScanVisitor::FsScanVisitor(scan::Options opts, ::services::ScanAction action, CleanFileCache* cache,
                             ScanEventCallback sink)
    : opts_(opts),
      scan_action_(EngineActionFor(action)),
      action_(action),
      sink_(std::move(sink)),
      cache_(cache) {}

bool FsScanVisitor::OnFilterPath(std::string_view path, bool is_dir) {
  // True leaves the path out; with no filter set, nothing is left out.
  return filter_ ? filter_(path, is_dir) : false;
}

// Uses an event of its own, so a folder callback leaves the state of the current file alone.
void FsScanVisitor::OnFolderStart(const std::string& path, const struct stat&, int progress) {
  ::services::ScanEvent e;
  e.set_id(NextEventId());
  e.set_object(path);
  e.set_type(::services::Folder);
  e.set_status(::services::Clean);
  e.set_action(::services::Skip);
  e.set_result(::services::Success);
  e.set_progress(progress);
  sink_(e);
}

bool FsScanVisitor::OnFileStart(const std::string& path, const struct stat& info, int progress) {
  event_.Clear();
  event_.set_id(NextEventId());
  event_.set_object(path);
  event_.set_type(::services::File);
  event_.set_status(::services::Clean);
  event_.set_action(action_);
  event_.set_result(::services::Success);
  event_.set_progress(progress);
  threats_.clear();
  current_.reset();
  // After a detection OnFileComplete returns with the token and descriptor still held, so they are
  // given up here before the next file.
  held_.Reset();
  handed_ = false;
  engine_read_held_ = false;
  if (cache_ == nullptr) return true;
  if (known_ && path == known_path_) {
    // The exchange makes the caller's answer single-use, since moving from an optional would leave
    // it engaged. If the identity no longer matches, the answer is dropped and the normal lookup
    // below runs.
    std::optional<CleanCacheToken> known = std::exchange(known_, std::nullopt);
    base::UniqueFd file = std::move(known_file_);
    if (S_ISREG(info.st_mode) && known->identity == FileIdentity::Of(info)) {
      KeepOpened(std::move(file), known->identity);
      current_ = std::move(known);
      return true;
    }
  }
  CleanCacheLookup found = cache_->Get(path, info, /*keep_open=*/true, &folder_);
  if (found.hit) {
    CleanCacheHits().fetch_add(1, std::memory_order_relaxed);
    // Returning false ends the file here, so its clean event has to be sent now.
    sink_(event_);
    return false;
  }
  // Must come before the token is moved into current_, because it reads the token's identity.
  if (found.token) KeepOpened(std::move(found.file), found.token->identity);
  current_ = std::move(found.token);
  return true;
}

void FsScanVisitor::KeepOpened(base::UniqueFd file, const FileIdentity& id) {
  // The engine reads the descriptor the content key was read from: the
  // bytes it judges are the bytes hashed, and the file is opened once. A
  // write between the two moves the change time, which Insert then finds.
  held_ = std::move(file);
  held_stamp_ = scan::FileStamp{id.device, id.inode, id.ctime_ns};
}

scan::OpenedFile FsScanVisitor::OnOpenedFile() {
  // Lent at most once per file, and held_ keeps ownership. The result also points at
  // engine_read_held_, so the visitor must stay in place while the engine may set that flag.
  if (handed_ || !held_.valid()) return {};
  handed_ = true;
  return scan::OpenedFile{held_.get(), held_stamp_, &engine_read_held_};
}

int FsScanVisitor::OnObjectAction(const std::string&, const scan::ObjectStatus& object) {
  const int c = scan_action_;
  int64_t status = object.status.value;
  // A clean object changes nothing, so it cannot undo a detection made earlier in the same file.
  if (status == kStatusClean) return c;
  std::string name = object.threat_name;
  // Failures and password-protected objects get no substitute name, because any entry in threats_
  // makes OnFileComplete treat the file as a detection.
  if (!IsFailure(status) && status != kStatusPasswordProtected && name.empty()) {
    name = object.threat.String();
  }
  if (object.threat.value == kThreatArchbomb) return c;
  // Replaces the engine's status before the switch below: infected (3) with threat kind 6 is sent
  // as Suspicious.
  if (object.threat.value == kThreatPup) status = kStatusSuspicious;
  if (!name.empty()) {
    // What a later action on this threat may touch: the file the engine read.
    if (object.file) (*event_.mutable_meta())[scan::kFileStampKey] = scan::FormatFileStamp(*object.file);
    // Only a new name counts. The first one sets the flag outright, since the cleared field is
    // false and would hold any AND at false; later names can only lower it. B disinfectable, then
    // A not, gives false.
    if (threats_.insert(name).second) {
      event_.set_candisinfect(threats_.size() == 1 ? object.disinfectable
                                                   : event_.candisinfect() && object.disinfectable);
    }
    event_.set_threatcategory(object.threat.Category());
    event_.set_threatseverity(object.threat.Severity());
  }
  if (IsFailure(status)) {
    event_.set_result(::services::Failed);
    // Only a disinfecting scan changes its answer on failure, to 2; a deleting scan still returns
    // 5.
    return c == kEngineDisinfect ? kEngineFailedWhileDisinfecting : c;
  }
  switch (status) {
    case kStatusDisinfected:
      event_.set_action(::services::Disinfect);
      event_.set_result(::services::Success);
      break;
    case kStatusInfected:
      event_.set_status(::services::Infected);
      break;
    case kStatusSuspicious:
      event_.set_status(::services::Suspicious);
      break;
    case kStatusDeleted:
      event_.set_action(::services::Delete);
      event_.set_result(::services::Success);
      break;
    default:
      break;
  }
  return c;
}

void FsScanVisitor::OnFileComplete(const std::string&, const struct stat&) {
  if (!threats_.empty()) {
    std::string joined;
    // The set is sorted, so detections B then A are joined as "A,B" whatever order they were found
    // in.
    for (const std::string& t : threats_) {
      if (!joined.empty()) joined += ',';
      joined += t;
    }
    event_.set_threat(joined);
    // O_NONBLOCK keeps the open from hanging if the path is now a FIFO. The file kind is optional:
    // if the open fails, for instance because the file is gone, the event goes out without it.
    base::UniqueFd fd(::open(event_.object().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.valid()) {
      if (base::Result<platform::FileTypeInfo> kind = platform::FileType(fd.get()); kind.ok()) {
        (*event_.mutable_meta())["type"] = kind->mime;
        (*event_.mutable_meta())["ext"] = kind->ext;
      }
    }
    sink_(event_);
    return;
  }
  // A file the engine could not finish (time-out, unreadable, password
  // protected) was not shown to be clean: learning it would exempt it from
  // every later scan until the definitions change.
  if (current_.has_value()) {
    // The descriptor the engine read answers for the file; when the engine
    // read a name instead, the path must still name the file looked up.
    (void)cache_->Insert(event_.object(), *current_,
                         event_.result() == ::services::Failed ? FileScanOutcome::kFailed
                                                               : FileScanOutcome::kClean,
                         engine_read_held_ ? held_.get() : -1);
  }
  current_.reset();
  // Has to follow Insert, which may be given this descriptor.
  held_.Reset();
  sink_(event_);
}

scan::ActionCallback NewSysScanVisitor(platform::SysLayer* sys, ::services::ScanAction action,
                                       ScanEventCallback sink) {
  // Not modified once it is in the map, so callers can copy the event without the lock.
  struct Template {
    ::services::ScanEvent event;
  };
  // Held by shared_ptr because std::function needs a copyable callable; copies of the callback
  // then share one mutex and one map.
  struct State {
    std::mutex mu;
    std::unordered_map<int64_t, std::shared_ptr<Template>> templates;
  };
  auto state = std::make_shared<State>();
  return [state, sys, action, sink = std::move(sink)](const std::string& name,
                                                       const scan::ObjectStatus& object) -> int {
    int64_t pid = object.pid;
    int64_t parsed = 0;
    // A name that is a number to its last character replaces object.pid: "1234" does, while
    // "1234x" or an empty name does not.
    if (auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), parsed);
        ec == std::errc() && p == name.data() + name.size()) {
      pid = parsed;
    }
    std::shared_ptr<Template> tmpl;
    bool created = false;
    {
      std::lock_guard lock(state->mu);
      if (auto it = state->templates.find(pid); it != state->templates.end()) tmpl = it->second;
    }
    if (tmpl == nullptr && sys != nullptr) {
      // Runs outside the lock, so a slow lookup does not hold up other threads.
      base::Result<std::optional<platform::Process>> p = sys->Lookup(static_cast<int>(pid));
      if (p.ok() && p->has_value()) {
        auto made = std::make_shared<Template>();
        made->event.set_object(base::Sprintf("%lld %s", static_cast<long long>(pid), (*p)->name.c_str()));
        made->event.set_type(::services::Process);
        made->event.set_status(::services::Clean);
        made->event.set_action(action);
        made->event.set_result(::services::Success);
        std::lock_guard lock(state->mu);
        // Two threads may both build an event for the same pid. emplace keeps the first, and only
        // the thread that inserted it sees created as true, so the clean event is not sent twice.
        auto [it, inserted] = state->templates.emplace(pid, made);
        tmpl = it->second;
        created = inserted;
      }
    }
    // A failed lookup is not remembered, so the next object of this pid tries again.
    if (tmpl == nullptr) return kEngineProcess;
    ::services::ScanEvent copy = tmpl->event;
    if (object.status.value == kStatusClean) {
      if (!created) return kEngineProcess;
      copy.set_id(NextEventId());
      sink(copy);
      return kEngineProcess;
    }
    copy.set_threat(object.threat_name);
    switch (object.status.value) {
      case kStatusFailed:
        copy.set_result(::services::Failed);
        break;
      case kStatusInfected:
        copy.set_status(::services::Infected);
        break;
      case kStatusSuspicious:
        copy.set_status(::services::Suspicious);
        break;
      default:
        break;
    }
    copy.set_id(NextEventId());
    // Called without the lock, so the sink must cope with overlapping calls when the callback runs
    // on several threads.
    sink(copy);
    return kEngineProcess;
  };
}

}  // namespace tavro::services
