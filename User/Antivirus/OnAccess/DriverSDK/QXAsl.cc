/*
 * Formats log messages and sends them to the system log, to an extra descriptor, or to both. VLog
 * is the centre: it drops silenced messages, applies a descriptor handed over by another thread,
 * opens a log file named at Open, then writes. The high bits of the flag word hold the context's
 * own state, so the setters for single bits and low flags mask them out. Open must come first,
 * since a null system_log_ marks a closed context.
 */
#include "User/Antivirus/OnAccess/DriverSDK/QXAsl.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "User/_common/Projects/CommonLang/constants.h"

namespace qx::hastrel {
namespace {

const char* const QX_ASL_STRINGS[] = {"Emergency", "Alert", "Critical", "Error",
                                      "Warning",   "Notice", "Info",    "Debug"};
constexpr size_t kLineMax = 1024;

class Syslog : public SystemLog {
 public:
  void Write(const std::string& ident, int level, const std::string& message) override {
    // The mask keeps the level inside syslog's three priority bits, so it cannot alter the
    // facility. The fixed format keeps percent signs in a message from being interpreted.
    syslog(LOG_DAEMON | (level & 7), "%s: %s", ident.c_str(), message.c_str());
  }
};

thread_local QXAsl* t_context = nullptr;

}  // namespace

SystemLog& ProcessSystemLog() {
  static Syslog log;
  return log;
}

std::string QXHastrelLogPath(bool trace) {
  const common::Constants& c = common::TheConstants();
  std::string folder = c.Get(trace ? "Paths/Debug folder" : "Paths/Errors folder").value_or("");
  return folder + "/" + c.Get("Components/Hastrel").value_or("") + (trace ? ".av.trace.log" : ".av.log");
}

// The pointer is held per thread and not owned, so the context must outlive its installation here.
void SetThreadLogContext(QXAsl* context) { t_context = context; }
QXAsl* ThreadLogContext() { return t_context; }

int QXAsl::Open(const std::string& ident, const char* log_file, uint32_t flags, SystemLog* system_log) {
  fd_.store(-1);
  {
    std::lock_guard lock(pending_mu_);
    pending_ = kNoPending;
  }
  counter_ = 0;
  // The cut stops a caller from setting the state bits; kLogFilePending is added below only when a
  // path was given.
  flags &= 0xFFFFu;
  ident_ = ident;
  system_log_ = system_log != nullptr ? system_log : &ProcessSystemLog();
  if (log_file != nullptr) {
    log_file_ = log_file;
    flags |= kLogFilePending;
  }
  flags_.store(flags);
  return 0;
}

int QXAsl::Close() {
  if (!is_open()) return EINVAL;
  ReplaceFd(-1, false);
  {
    std::lock_guard lock(pending_mu_);
    if (pending_ >= 0) close(pending_);
    pending_ = kNoPending;
  }
  log_file_.clear();
  system_log_ = nullptr;
  return 0;
}

// The flags read here still describe the old descriptor, so the ownership bit may change only
// after the close decision. Descriptor 0 counts as none and is stored as -1.
void QXAsl::ReplaceFd(int fd, bool owned) {
  int old = fd_.exchange(fd < 1 ? -1 : fd);
  uint32_t f = flags_.load();
  if (old >= 0 && old != fd && (f & kOwnsDescriptor)) close(old);
  if (owned) {
    flags_.fetch_or(kOwnsDescriptor);
  } else {
    flags_.fetch_and(~kOwnsDescriptor);
  }
}

int QXAsl::SetLogFd(int fd) {
  if (!is_open()) return EINVAL;
  ReplaceFd(fd, false);
  return 0;
}

int QXAsl::SetLogFdProtected(int fd) {
  if (!is_open()) return EINVAL;
  std::lock_guard lock(pending_mu_);
  if (fd == -1) {
    pending_ = kNoPending;
  } else {
    pending_ = fd;
  }
  return 0;
}

int QXAsl::pending_fd() {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

void QXAsl::ApplyPending() {
  int fd;
  {
    std::lock_guard lock(pending_mu_);
    fd = pending_;
    // The slot is emptied under the mutex but applied after its release. A stored 0 is a real
    // request to remove the descriptor, which is why the empty mark is -2.
    pending_ = kNoPending;
  }
  if (fd != kNoPending) ReplaceFd(fd, false);
}

int QXAsl::GetLogFd() {
  ApplyPending();
  return fd_.load();
}

int QXAsl::SetLogFile(const std::string& path) {
  if (!is_open()) return EINVAL;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved at once because later calls may overwrite it.
    int err = errno;
    // A user without the right to the product's log folders is not an error
    // worth a line.
    if (!(err == EACCES && getuid() != 0)) Log(3, "%s: %d", "log_open_", err);
    return err;
  }
  ReplaceFd(fd, true);
  return 0;
}

void QXAsl::AddFlags(uint32_t bits, bool on) {
  bits &= 0xFFFFu;
  if (on) {
    flags_.fetch_or(bits);
  } else {
    flags_.fetch_and(~bits);
  }
}

void QXAsl::SetLowFlags(uint32_t flags) {
  uint32_t old = flags_.load();
  // A failed exchange reloads `old`, so a state bit changed meanwhile is kept. With 0x30002 stored
  // and 0x1 given, the result is 0x30001.
  while (!flags_.compare_exchange_weak(old, (old & 0xFFFF0000u) | (flags & 0xFFFFu))) {
  }
}

int QXAsl::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = VLog(level, format, args);
  va_end(args);
  return r;
}

int QXAsl::VLog(int level, const char* format, va_list args) {
  if (!is_open()) return EINVAL;
  if (flags_.load() & kSilent) return 0;
  ApplyPending();
  if (flags_.load() & kLogFilePending) {
    // The bit must be cleared before SetLogFile, which logs a failed open through this same method
    // and would otherwise come back here with the path already taken.
    flags_.fetch_and(~kLogFilePending);
    std::string path = std::move(log_file_);
    log_file_.clear();
    SetLogFile(path);
  }
  const char* name = QX_ASL_STRINGS[level >= 0 && level <= 7 ? level : 7];
  char message[kLineMax];
  vsnprintf(message, sizeof(message), format, args);
  std::string text = message;
  // The line feed is ours to add; messages written for the system log may
  // carry their own.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  bool descriptor_mode = (flags_.load() & kDescriptorMode) != 0;
  if (!descriptor_mode) {
    if (flags_.load() & kThrottled) {
      // Messages 1 to 99 pass, number 100 is replaced by the notice, and later ones return here,
      // before the descriptor write as well.
      ++counter_;
      if (counter_ > kThrottleLimit) return 0;
      if (counter_ == kThrottleLimit) {
        level = 1;
        name = QX_ASL_STRINGS[1];
        text = "asl_vlog_qx_bas: too many errors logged";
      }
    }
    system_log_->Write(ident_, level, text);
  }
  int fd = fd_.load();
  if (fd < 0) return descriptor_mode ? EINVAL : 0;
  char line[kLineMax];
  int n = snprintf(line, sizeof(line), "<%s> %s", name, text.c_str());
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  // One byte is kept for the line feed. Up to 1022 characters get one; a longer line is cut to
  // 1023 characters and goes out without it.
  if (len < sizeof(line) - 1) {
    line[len++] = '\n';
  } else {
    len = sizeof(line) - 1;
  }
  ssize_t ignored = write(fd, line, len);
  (void)ignored;
  return 0;
}

}  // namespace qx::hastrel
