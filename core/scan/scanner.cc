#include "core/scan/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/no_symlinks.h"
#include "base/unique_fd.h"

namespace tavro::scan {

Scanner::Scanner(uint32_t id, ScanProfile profile, std::chrono::nanoseconds timeout,
                 std::shared_ptr<LoadedLib> lib, QXScanner* impl, log::Logger logger)
    : id_(id),
      profile_(profile),
      timeout_(timeout.count() > 0 ? timeout : kDefaultScanTimeout),
      lib_(std::move(lib)),
      impl_(impl),
      logger_(std::move(logger)) {}

// An instance still held by a running call is never released under it.
Scanner::~Scanner() { Close(); }

void Scanner::SetOpt(int32_t option, int32_t value) {
  if (impl_ != nullptr) GoScannerSetOpt(impl_, option, value);
}

std::shared_ptr<const Scanner::State> Scanner::CurrentState() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return state_;
}

namespace {

// The regular file at `path` opened for the engine to read, as the engine
// itself would open it: without following a link anywhere on the way where
// that works (one system call), else by name. Invalid for anything else.
base::UniqueFd OpenForScan(const std::string& path, FileStamp* stamp) {
  // Non-blocking so that a FIFO cannot hang the open.
  constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  base::UniqueFd fd;
  if (auto opened = base::OpenNoSymlinks(path, kReadFlags); opened.ok()) fd = std::move(*opened);
  if (!fd.valid()) fd.Reset(::open(path.c_str(), kReadFlags));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::UniqueFd();
  *stamp = FileStamp::Of(st);
  return fd;
}

}  // namespace

void Scanner::PushState(const std::string& path, Options opts, const ActionCallback& cb,
                        std::optional<FileStamp> file) {
  if (needs_reset_.exchange(false)) {
    // A stopped instance may pass over later objects in silence; take the
    // stop back before anything else is scanned on it.
    SetOpt(QXSCAN_OPT_ABORT, 0);
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = std::make_shared<const State>(State{path, cb, file});
  }
  cbk_count_.store(0);
  if (profile_ == kProfileOnDemand) {
    if ((opts & kScanArchives) == 0) SetOpt(QXSCAN_OPT_ARCHIVES, 0);
    if ((opts & kScanEmails) == 0) SetOpt(QXSCAN_OPT_EMAILS, 0);
  }
}

void Scanner::PopState(Options opts) {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_.reset();
  }
  cbk_count_.store(0);
  if (profile_ == kProfileOnDemand) {
    if ((opts & kScanArchives) == 0) SetOpt(QXSCAN_OPT_ARCHIVES, 1);
    if ((opts & kScanEmails) == 0) SetOpt(QXSCAN_OPT_EMAILS, 1);
  }
}

void Scanner::Timeout(uint64_t call) {
  std::lock_guard<std::mutex> lock(call_mu_);
  if (file_call_.load() != call || (call & 1) == 0) return;
  auto st = CurrentState();
  logger_.Warn("scan timeout", {{"path", st ? st->path : std::string()}});
  SetOpt(QXSCAN_OPT_ABORT, 1);
  needs_reset_.store(true);
  if (!st || !st->cbk) return;
  ObjectStatus empty;
  empty.status.value = kStatusFailed;
  empty.disinfectable = false;
  empty.file = st->file;
  st->cbk(st->path, empty);
}

void Scanner::ScanFile(const std::string& path, Options opts, const ActionCallback& cb, OpenedFile file) {
  FileStamp stamp;
  base::UniqueFd own;
  int fd = -1;
  if (by_handle_unsupported_.load()) {
    // Read by name below.
  } else if (file.valid()) {
    fd = file.fd;
    stamp = file.stamp;
  } else {
    own = OpenForScan(path, &stamp);
    fd = own.get();
  }
  PushState(path, opts, cb, fd >= 0 ? std::optional<FileStamp>(stamp) : std::nullopt);
  const int32_t flag = GetOptionFlag(opts, kScanClean);
  in_call_.store(true);
  call_start_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_release);
  file_call_.fetch_add(1, std::memory_order_acq_rel);  // odd: in the call
  bool by_name = fd < 0;
  if (!by_name && GoScanFileByHandle(impl_, fd, path.c_str(), flag) == QXSCAN_E_NOT_SUPPORTED &&
      cbk_count_.load() == 0) {
    // An engine that cannot read a descriptor reads the name, and what it
    // read is then not known: its reports carry no identity.
    by_handle_unsupported_.store(true);
    by_name = true;
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = std::make_shared<const State>(State{path, cb, std::nullopt});
  }
  if (by_name) {
    GoScanObject(impl_, path.c_str(), QXSCAN_OBJECT_FILE, flag);
  } else if (file.read != nullptr && file.valid()) {
    *file.read = true;
  }
  {
    // A time-out report that is under way finishes before the scan ends.
    std::lock_guard<std::mutex> lock(call_mu_);
    file_call_.fetch_add(1, std::memory_order_acq_rel);
  }
  in_call_.store(false);
  PopState(opts);
}

void Scanner::ScanProcess(int pid, bool clean, const ActionCallback& cb) {
  const std::string path = std::to_string(pid);
  PushState(path, 0, cb);
  logger_.Debug("scan", {{"pid", pid}, {"clean", clean}});
  in_call_.store(true);
  GoScanObject(impl_, path.c_str(), QXSCAN_OBJECT_PROCESS, clean ? 1 : 0);
  in_call_.store(false);
  PopState(0);
}

bool Scanner::Close() {
  if (impl_ == nullptr) return true;
  if (InCall()) return false;
  logger_.Debug("closing");
  UnregisterScanner(id_);
  std::lock_guard<std::mutex> lock(lib_->mu());
  GoScannerFree(impl_);
  impl_ = nullptr;
  return true;
}

uint32_t Scanner::InitCallback(uint32_t code, void* data) {
  if (code == 0x80000001u) {
    if (data != nullptr) *static_cast<uint32_t*>(data) = 0;
    return 0;
  }
  if (code == 0x80000002u) return 0;
  return 1;
}

ObjectStatus* Scanner::TakeRecord() {
  std::lock_guard<std::mutex> lock(records_mu_);
  if (records_.empty()) return new ObjectStatus();
  ObjectStatus* r = records_.back().release();
  records_.pop_back();
  return r;
}

void Scanner::GiveRecord(ObjectStatus* rec) {
  // Keep the strings' buffers for the next report.
  rec->path.clear();
  rec->parent.clear();
  rec->inner.clear();
  rec->threat_name.clear();
  rec->file.reset();
  std::lock_guard<std::mutex> lock(records_mu_);
  records_.emplace_back(rec);
}

void Scanner::ProgressCallback(const ScanCbkParams* p, int32_t* action) {
  if (action != nullptr) *action = kActionNone;
  cbk_count_.fetch_add(1);
  auto st = CurrentState();
  if (!st || !st->cbk || p == nullptr) return;
  ObjectStatus* rec = TakeRecord();
  auto text = [](std::string& out, const char* c) {
    if (c != nullptr) out.assign(c);
  };
  text(rec->path, p->szObjectPath);
  text(rec->parent, p->szParentContainers);
  text(rec->inner, p->szInnerObject);
  text(rec->threat_name, p->szThreatName);
  rec->status.value = p->nScanStatus;
  rec->type = p->nObjectType;
  rec->threat.value = p->nThreatType;
  rec->pid = p->uPid;
  rec->disinfectable = true;
  rec->file = st->file;
  const int answer = st->cbk(st->path, *rec);
  GiveRecord(rec);
  if (action != nullptr) *action = answer;
}

}  // namespace tavro::scan
