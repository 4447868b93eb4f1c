#include "engine/qxscan/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/no_symlinks.h"
#include "base/unique_fd.h"

namespace tavro::qxscan {

// Delivers reports of one scan to the callback captured when it started.
struct Instance::Report {
  const Instance& inst;
  ScanCallback2 fn;
  void* context;
  int32_t object_type;
  std::string path;
  uint32_t pid;

  // Returns the action word the callback left (QXSCAN_ACTION_NONE without
  // a callback, or once the instance was destroyed).
  int32_t Send(int32_t status, const Signature* sig, const char* parent = nullptr,
               const char* inner = nullptr) const {
    int32_t action = QXSCAN_ACTION_NONE;
    if (fn == nullptr || inst.destroyed_.load()) return action;
    ScanCbkParams p{};
    p.nStructSize = sizeof(ScanCbkParams);
    p.nObjectType = object_type;
    p.szObjectPath = path.c_str();
    p.szParentContainers = parent;
    p.szInnerObject = inner;
    p.nScanStatus = status;
    p.nThreatType = sig ? sig->threat_type : 0;
    p.uPid = pid;
    p.szThreatName = sig ? sig->name.c_str() : nullptr;
    p.uDepthLevel = inner ? 1 : 0;
    fn(&p, &action, context);
    return action;
  }
};

int32_t Instance::SetIntOption(int32_t option, int32_t value) {
  if (option < 0 || option > 65535) return QXSCAN_E_INVALID_ARGUMENT;
  if (option == QXSCAN_OPT_READ_CHUNK) {
    if (value < kMinReadChunk || value > kMaxReadChunk) return QXSCAN_E_INVALID_ARGUMENT;
    read_chunk_.store(value);
  }
  if (option == QXSCAN_OPT_ABORT) abort_.store(value != 0);
  std::lock_guard<std::mutex> lock(mu_);
  options_[option] = value;
  return QXSCAN_OK;
}

int32_t Instance::SetScanCallback(ScanCallback2 fn, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  callback_ = fn;
  context_ = context;
  return QXSCAN_OK;
}

bool Instance::Sleep(uint32_t ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Stopped()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - now, std::chrono::milliseconds(kStallStepMs)));
  }
  return false;
}

namespace {

// Parses a process id: 1 to INT_MAX in plain decimal.
bool ParsePid(const char* s, uint32_t* pid) {
  uint64_t v = 0;
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    if (s[n] < '0' || s[n] > '9' || n >= 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[n] - '0');
  }
  if (n == 0 || v == 0 || v > INT_MAX) return false;
  *pid = static_cast<uint32_t>(v);
  return true;
}

int32_t OpenErrorCode(int err) {
  return err == EACCES || err == EPERM ? QXSCAN_E_PATH_ACCESS : QXSCAN_E_FILE_OPEN;
}

}  // namespace

int32_t Instance::Scan(const Definitions& defs, int32_t object_type, const char* object,
                       bool report_clean, const char* display, ScanOutcome* outcome, int handle) {
  if (object_type != QXSCAN_OBJECT_FILE && object_type != QXSCAN_OBJECT_PROCESS)
    return QXSCAN_E_PARAM_2;
  if (handle >= 0 && object_type != QXSCAN_OBJECT_FILE) return QXSCAN_E_PARAM_2;
  if (object == nullptr || object[0] == '\0') return QXSCAN_E_PARAM_3;
  uint32_t pid = 0;
  if (object_type == QXSCAN_OBJECT_PROCESS && !ParsePid(object, &pid)) return QXSCAN_E_PARAM_3;
  if (busy_.exchange(true)) return QXSCAN_E_BUSY;
  struct Idle {
    std::atomic<bool>& b;
    ~Idle() { b.store(false); }
  } idle{busy_};

  Report rep{*this, nullptr, nullptr, object_type, {}, pid};
  {
    std::lock_guard<std::mutex> lock(mu_);
    rep.fn = callback_;
    rep.context = context_;
  }
  rep.path = display != nullptr && display[0] != '\0' ? display : object;
  *outcome = ScanOutcome{};

  if (Stopped()) {
    // An aborted instance never passes an object over in silence.
    rep.Send(QXSCAN_STATUS_FAILED, nullptr);
    return QXSCAN_E_FAILED;
  }

  std::string open_path = object;
  if (object_type == QXSCAN_OBJECT_PROCESS) {
    const std::string proc = base::Sprintf("/proc/%u", pid);
    open_path = proc + "/exe";
    char target[PATH_MAX];
    ssize_t n = ::readlink(open_path.c_str(), target, sizeof target - 1);
    if (n > 0) {
      rep.path.assign(target, static_cast<size_t>(n));
    } else {
      const int err = errno;
      struct stat st;
      if (err == ENOENT && ::stat(proc.c_str(), &st) == 0) {
        // Kernel threads and zombies have no image: nothing to scan.
        outcome->status = QXSCAN_STATUS_CLEAN;
        if (report_clean) rep.Send(QXSCAN_STATUS_CLEAN, nullptr);
        return QXSCAN_OK;
      }
      rep.path = object;
      rep.Send(QXSCAN_STATUS_FAILED, nullptr);
      return OpenErrorCode(err);
    }
  }

  // Non-blocking so that a FIFO cannot hang the scan; regular files ignore it.
  constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // A file is opened through its folder, resolved without following a link
  // anywhere on the way and held for the whole scan: delete and disinfect
  // act through that folder on the file that was scanned, whatever happens
  // to the path meanwhile. A path with a link in it is still scanned, but
  // what it leads to is never changed.
  base::ParentFolder folder;
  base::UniqueFd fd;
  if (handle >= 0) {
    if (int err = 0; !base::OpenParentNoSymlinks(open_path, &folder, &err)) folder.fd.Reset();
    return ScanFd(defs, handle, rep, report_clean, folder.fd.valid() ? &folder : nullptr, outcome);
  }
  if (int err = 0; object_type == QXSCAN_OBJECT_FILE && base::OpenParentNoSymlinks(open_path, &folder, &err)) {
    fd.Reset(::openat(folder.fd.get(), folder.name.c_str(), kReadFlags | O_NOFOLLOW));
  }
  if (!fd.valid()) {
    folder.fd.Reset();
    fd.Reset(::open(open_path.c_str(), kReadFlags));
  }
  if (!fd.valid()) {
    const int err = errno;
    rep.Send(QXSCAN_STATUS_FAILED, nullptr);
    return OpenErrorCode(err);
  }
  return ScanFd(defs, fd.get(), rep, report_clean, folder.fd.valid() ? &folder : nullptr, outcome);
}

int32_t Instance::ScanFd(const Definitions& defs, int fd, Report& rep, bool report_clean,
                         const base::ParentFolder* at, ScanOutcome* outcome) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rep.Send(QXSCAN_STATUS_FAILED, nullptr);
    return QXSCAN_E_FILE_INFORMATION;
  }
  const size_t chunk = static_cast<size_t>(read_chunk_.load());
  if (buffer_.size() != chunk) buffer_.assign(chunk, 0);

  const Matcher& m = defs.GetMatcher();
  const auto& sigs = defs.Signatures();
  Matcher::State state;
  const Signature* found = nullptr;
  uint64_t cut = UINT64_MAX;  // earliest start of any match
  std::set<int32_t> behaved;
  auto on_match = [&](int32_t p, uint64_t end) {
    const Signature& sig = sigs[p];
    if (found == nullptr) found = &sig;
    cut = std::min<uint64_t>(cut, end - sig.pattern.size());
    if ((sig.stall_ms != 0 || sig.slow_count != 0) && behaved.insert(p).second) {
      if (sig.stall_ms != 0 && !Sleep(sig.stall_ms)) return false;
      for (uint32_t i = 1; i <= sig.slow_count; ++i) {
        if (!Sleep(sig.slow_ms)) return false;
        const std::string inner = base::Sprintf("%s#%u", sig.name.c_str(), i);
        rep.Send(QXSCAN_STATUS_CLEAN, nullptr, rep.path.c_str(), inner.c_str());
      }
    }
    return !Stopped();
  };

  while (true) {
    ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome->bytes = static_cast<int64_t>(state.offset);
      rep.Send(QXSCAN_STATUS_FAILED, nullptr);
      return QXSCAN_E_FILE_READ;
    }
    if (n == 0) break;
    if (!m.Feed(state, buffer_.data(), static_cast<size_t>(n), on_match) || Stopped()) {
      outcome->bytes = static_cast<int64_t>(state.offset);
      rep.Send(QXSCAN_STATUS_FAILED, nullptr);
      return QXSCAN_E_FAILED;
    }
  }
  outcome->bytes = static_cast<int64_t>(state.offset);

  if (found == nullptr) {
    outcome->status = QXSCAN_STATUS_CLEAN;
    if (report_clean) rep.Send(QXSCAN_STATUS_CLEAN, nullptr);
    return QXSCAN_OK;
  }
  outcome->status = QXSCAN_STATUS_INFECTED;
  outcome->threat_type = found->threat_type;
  const int32_t action = rep.Send(QXSCAN_STATUS_INFECTED, found);
  // Processes are only reported: their images are never changed.
  if (rep.object_type != QXSCAN_OBJECT_FILE) return QXSCAN_OK;

  if (action == QXSCAN_ACTION_DELETE) {
    // Remove only the file that was scanned, from the folder it was found
    // in: not a link to it, not a file that replaced it meanwhile.
    if (at != nullptr && base::UnlinkIfSame(at->fd.get(), at->name, st) == 0) {
      outcome->status = QXSCAN_STATUS_DELETED;
      rep.Send(QXSCAN_STATUS_DELETED, found);
      return QXSCAN_OK;
    }
    outcome->status = QXSCAN_STATUS_FAILED;
    rep.Send(QXSCAN_STATUS_FAILED, found);
    return QXSCAN_E_FILE_REMOVE;
  }
  if (action == QXSCAN_ACTION_DISINFECT) {
    base::UniqueFd w;
    if (at != nullptr) {
      w.Reset(::openat(at->fd.get(), at->name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    }
    struct stat now;
    bool same = w.valid() && ::fstat(w.get(), &now) == 0 && S_ISREG(now.st_mode) &&
                now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (same && ::ftruncate(w.get(), static_cast<off_t>(cut)) == 0) {
      outcome->status = QXSCAN_STATUS_DISINFECTED;
      rep.Send(QXSCAN_STATUS_DISINFECTED, found);
      return QXSCAN_OK;
    }
    outcome->status = QXSCAN_STATUS_FAILED;
    rep.Send(QXSCAN_STATUS_FAILED, found);
    return QXSCAN_E_DISINFECT;
  }
  return QXSCAN_OK;
}

}  // namespace tavro::qxscan
