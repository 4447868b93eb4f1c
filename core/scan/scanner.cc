#include "core/scan/scanner.h"

#include <string>

#include "core/base/error.h"

namespace tavro::scan {

Scanner::Scanner(uint32_t id, int profile, std::chrono::nanoseconds timeout,
                 std::shared_ptr<LoadedLib> lib, QXScanner* impl, log::Logger logger)
    : id_(id),
      profile_(profile),
      timeout_(timeout.count() > 0 ? timeout : kDefaultScanTimeout),
      lib_(std::move(lib)),
      impl_(impl),
      logger_(std::move(logger)) {
  engine_thread_ = std::thread([this] { EngineLoop(); });
}

Scanner::~Scanner() {
  Close();
  {
    std::lock_guard<std::mutex> lock(call_mu_);
    stop_ = true;
  }
  call_cv_.notify_all();
  if (engine_thread_.joinable()) engine_thread_.join();
  // An instance still held by a running call is never released under it.
}

void Scanner::EngineLoop() {
  std::unique_lock<std::mutex> lock(call_mu_);
  for (;;) {
    call_cv_.wait(lock, [&] { return stop_ || call_; });
    if (!call_) return;
    auto fn = std::move(call_);
    call_ = nullptr;
    lock.unlock();
    fn();
    lock.lock();
    call_running_ = false;
    call_cv_.notify_all();
  }
}

void Scanner::StartCall(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(call_mu_);
    call_ = std::move(fn);
    call_running_ = true;
  }
  call_cv_.notify_all();
}

bool Scanner::WaitCall(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(call_mu_);
  return call_cv_.wait_for(lock, d, [&] { return !call_running_; });
}

void Scanner::WaitCall() {
  std::unique_lock<std::mutex> lock(call_mu_);
  call_cv_.wait(lock, [&] { return !call_running_; });
}

bool Scanner::InCall() const {
  std::lock_guard<std::mutex> lock(call_mu_);
  return call_running_;
}

void Scanner::SetOpt(int32_t option, int32_t value) {
  if (impl_ != nullptr) GoScannerSetOpt(impl_, option, value);
}

std::shared_ptr<const Scanner::State> Scanner::CurrentState() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return state_;
}

void Scanner::PushState(const std::string& path, Options opts, const ActionCallback& cb) {
  if (needs_reset_) {
    // A stopped instance may pass over later objects in silence; take the
    // stop back before anything else is scanned on it.
    SetOpt(kEngineOptAbort, 0);
    needs_reset_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_ = std::make_shared<const State>(State{path, cb});
  }
  cbk_count_.store(0);
  if (profile_ == kProfileOnDemand) {
    if ((opts & kScanArchives) == 0) SetOpt(kEngineOptArchives, 0);
    if ((opts & kScanEmails) == 0) SetOpt(kEngineOptEmails, 0);
  }
}

void Scanner::PopState(Options opts) {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_.reset();
  }
  cbk_count_.store(0);
  if (profile_ == kProfileOnDemand) {
    if ((opts & kScanArchives) == 0) SetOpt(kEngineOptArchives, 1);
    if ((opts & kScanEmails) == 0) SetOpt(kEngineOptEmails, 1);
  }
}

void Scanner::TimeoutHandler() {
  SetOpt(kEngineOptAbort, 1);
  needs_reset_ = true;
  auto st = CurrentState();
  if (!st || !st->cbk) return;
  ObjectStatus empty;
  empty.status.value = kStatusFailed;
  empty.disinfectable = false;
  st->cbk(st->path, empty);
}

void Scanner::ScanFile(const std::string& path, Options opts, const ActionCallback& cb) {
  PushState(path, opts, cb);
  const int32_t flag = GetOptionFlag(opts, kScanClean);
  int64_t last = cbk_count_.load();
  QXScanner* impl = impl_;
  StartCall([impl, &path, flag] { GoScanObject(impl, path.c_str(), QXSCAN_OBJECT_FILE, flag); });
  while (!WaitCall(timeout_)) {
    const int64_t now = cbk_count_.load();
    if (now > last) {
      last = now;
      continue;
    }
    logger_.Warn("scan timeout", {{"path", path}});
    TimeoutHandler();
    WaitCall();
    break;
  }
  PopState(opts);
}

void Scanner::ScanProcess(int pid, bool clean, const ActionCallback& cb) {
  const std::string path = std::to_string(pid);
  PushState(path, 0, cb);
  logger_.Debug("scan", {{"pid", pid}, {"clean", clean}});
  QXScanner* impl = impl_;
  StartCall([impl, &path, clean] { GoScanObject(impl, path.c_str(), QXSCAN_OBJECT_PROCESS, clean ? 1 : 0); });
  WaitCall();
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
  const int answer = st->cbk(st->path, *rec);
  GiveRecord(rec);
  if (action != nullptr) *action = answer;
}

}  // namespace tavro::scan
