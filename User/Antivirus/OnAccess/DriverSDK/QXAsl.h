// A log context: one per thread role (the shared one of the host's calls,
// the reader's, each worker's). The owner thread alone writes it while it
// logs; other threads hand it a new descriptor through the pending slot or
// change its flag word atomically, and the owner applies a pending
// descriptor before its next message.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace qx::hastrel {

// The system log behind the contexts (syslog here; the daemon facility).
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void Write(const std::string& ident, int level, const std::string& message) = 0;
};
SystemLog& ProcessSystemLog();

class QXAsl {
 public:
  static constexpr uint32_t kDescriptorMode = 0x1;  // lines go to the extra descriptor only
  static constexpr uint32_t kSilent = 0x2;
  static constexpr uint32_t kThrottled = 0x4;  // at most 99 messages reach the system log
  static constexpr uint32_t kLogFilePending = 0x10000;
  static constexpr uint32_t kOwnsDescriptor = 0x20000;
  static constexpr int kNoPending = -2;
  static constexpr uint32_t kThrottleLimit = 100;

  QXAsl() = default;
  ~QXAsl() { Close(); }
  QXAsl(const QXAsl&) = delete;
  QXAsl& operator=(const QXAsl&) = delete;

  // Results are errno values. Opening keeps the low 16 bits of `flags`; a
  // log-file path is opened at the first message that is not silenced.
  int Open(const std::string& ident, const char* log_file, uint32_t flags, SystemLog* system_log = nullptr);
  int Close();
  bool is_open() const { return system_log_ != nullptr; }

  // Owner only: applies at once (below 1 means none).
  int SetLogFd(int fd);
  // Any thread: -1 cancels a pending descriptor, any other value waits in
  // the pending slot for the owner's next message.
  int SetLogFdProtected(int fd);
  // Applies a pending descriptor, then returns the extra descriptor (-1 when none).
  int GetLogFd();
  // Opens `path` for appending as the owned extra descriptor.
  int SetLogFile(const std::string& path);

  void AddFlags(uint32_t bits, bool on);
  uint32_t flags() const { return flags_.load(); }
  void SetFlags(uint32_t flags) { flags_.store(flags); }
  // Replaces the low 16 bits (the settings another thread may hand over)
  // and keeps the context's own state bits above them.
  void SetLowFlags(uint32_t flags);
  int pending_fd();

  int Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int VLog(int level, const char* format, va_list args);

 private:
  void ApplyPending();
  void ReplaceFd(int fd, bool owned);

  std::string ident_;
  SystemLog* system_log_ = nullptr;  // null: closed
  std::atomic<int> fd_{-1};
  std::string log_file_;
  std::atomic<uint32_t> flags_{0};
  uint32_t counter_ = 0;
  std::mutex pending_mu_;
  int pending_ = kNoPending;
};

// The library's log files: the error log in the errors folder and the
// trace log in the debug folder, each named after the library's component.
std::string QXHastrelLogPath(bool trace);

// The context the calling thread logs through: the reader's or a worker's
// while one is installed on the thread, else the shared context.
void SetThreadLogContext(QXAsl* context);
QXAsl* ThreadLogContext();

}  // namespace qx::hastrel
