/*
 * Formats diagnostic lines, scrambles them when a key is set, and appends them to a log file
 * created for the process. A line passes from the formatting functions through Header and Finish
 * to _dbgtrace_dolog_a, which checks the level and hands it to the single LogFile. Level and key
 * come from one settings object, filled on first use and reloaded by the test reset. The file is
 * opened at load if the settings ask for writing, otherwise by the first line that needs it, and
 * gets a banner at opening and closing.
 */
#include "src/Varrowin/Varrowin/Trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/Varrowin/platform/system.h"

#ifndef VARROWIN_VERSION
#define VARROWIN_VERSION "1.0.0"
#endif

namespace qx {
namespace {

timeval LoadTime() {
  static const timeval t = [] {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
  }();
  return t;
}
// Taken when the library is loaded.
const timeval g_startTime = LoadTime();

struct TraceMask {
  std::atomic<int> level{0};
  std::atomic<uint32_t> key{kDefaultTraceKey};
  std::atomic<bool> valid{true};

  TraceMask() { Load(); }
  ~TraceMask() { valid = false; }
  void Load() {
    TraceSettings s;
    s.key = kDefaultTraceKey;
    // Without a settings file the defaults stand: level 0, which writes no ordinary lines, and the
    // default key.
    std::ifstream in(tavro::es::LoggingRoot() + "/./sdk_log.ini", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      ParseTraceSettings(ss.str(), &s);
    }
    level = s.level;
    key = s.key;
  }
};

TraceMask& GetTraceMask() {
  static TraceMask mask;
  return mask;
}

class LogFile {
 public:
  static LogFile& GetInstance() {
    static LogFile file;
    return file;
  }
  ~LogFile() {
    // TraceTime takes mu_ itself through IsOpen and Write, so the closing banner has to be written
    // before this function locks it.
    TraceTime(0);
    std::lock_guard<std::mutex> l(mu_);
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
  }

  bool IsOpen() {
    std::lock_guard<std::mutex> l(mu_);
    return file_ != nullptr;
  }
  // Only the first caller ever tries.
  // True when this call opened the file.
  bool OpenOnce() {
    // A failed open is not repeated for later lines; only Reset sets the count back and allows
    // another try.
    if (attempts_.fetch_add(1) != 0) return false;
    Open();
    return IsOpen();
  }
  void Open();
  void Write(const char* data, size_t len, bool raw) {
    std::lock_guard<std::mutex> l(mu_);
    if (file_ == nullptr) return;
    // A character equal to the key byte becomes 0 when scrambled. fputs would stop there, so
    // scrambled data is written by length.
    if (raw) {
      fwrite(data, 1, len, file_);
    } else {
      fputs(data, file_);
    }
    // The counter is put back to 0 under the lock, so this test holds on each write and each line
    // is flushed at once.
    if (writes_.fetch_add(1) == 0) {
      writes_ = 0;
      fflush(file_);
    }
  }
  void TraceTime(int started);
  std::string Path() {
    std::lock_guard<std::mutex> l(mu_);
    return path_;
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
    path_.clear();
    attempts_ = 0;
  }

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
  std::string path_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> writes_{0};
};

std::string ExecutableName() {
  char buf[1024];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  // readlink does not terminate its result; the buffer size passed above keeps one byte free for
  // this.
  buf[n] = 0;
  const char* slash = strrchr(buf, '/');
  return slash == nullptr ? buf : slash + 1;
}

void LogFile::Open() {
  std::lock_guard<std::mutex> l(mu_);
  if (file_ != nullptr) return;
  // The log may hold paths and process names of the whole machine: only
  // root reads it.
  std::string root = tavro::es::LoggingRoot();
  // The mkdir results are ignored because the folders may already exist. A folder that really
  // cannot be made shows up as a failed open below.
  mkdir(root.c_str(), 0700);
  std::string dir = root + "/CstLogs/";
  mkdir(dir.c_str(), 0700);
  std::string exe = ExecutableName();
  if (!exe.empty()) {
    dir += exe;
    mkdir(dir.c_str(), 0700);
  }
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  char sub[128];
  // One folder per run, named by local time and process id; pid 42 ends the name in "__0042".
  snprintf(sub, sizeof(sub), "/%.2d-%.2d-%.2d_%.2d_%.2d_%.2d__%.4d/", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(getpid()));
  dir += sub;
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "./EndpointSecurityUM.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  file_ = fdopen(fd, "a");
  if (file_ == nullptr) {
    close(fd);
    return;
  }
  path_ = path;
}

std::string FileVer() { return VARROWIN_VERSION; }

void LogFile::TraceTime(int started) {
  if (!IsOpen()) return;
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  unsigned up_s = 0;
  std::ifstream in("/proc/uptime");
  double up = 0;
  if (in >> up) up_s = static_cast<unsigned>(up);
  unsigned u = up_s * 1000;
  char line[1024];
  if (started) {
    snprintf(line, sizeof(line),
             " ----------------------------- \n>Started at : %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n>UpTime     : %u Days "
             "%.2uh %.2um %.2us :: %u ms (%u)\n>Version    : %s\n ----------------------------- \n",
             lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, u / 86400000,
             (u / 3600000) % 24, (u / 60000) % 60, (u / 1000) % 60, u % 1000, u, FileVer().c_str());
  } else {
    snprintf(line, sizeof(line),
             " ----------------------------- \n>Closed  at : %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n>UpTime     : %u Days "
             "%.2uh %.2um %.2us :: %u ms (%u)\n%s ----------------------------- \n",
             lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, u / 86400000,
             (u / 3600000) % 24, (u / 60000) % 60, (u / 1000) % 60, u % 1000, u, "");
  }
  TraceMask& m = GetTraceMask();
  size_t len = strlen(line);
  bool scrambled = m.valid && m.key != 0;
  if (scrambled) {
    // The banner bypasses _dbgtrace_dolog_a, so it has to apply the same scrambling itself.
    uint8_t k = ScrambleByte(m.key);
    for (size_t i = 0; i < len; ++i) line[i] = static_cast<char>(line[i] ^ k);
  }
  Write(line, len, scrambled);
}

// Opens the file at load when the settings ask for writing.
const bool g_opened_at_load = [] {
  // Bit 2 of the level means writing to the file. Level 1 alone formats lines without ever opening
  // it here.
  if ((GetTraceMask().level & 2) != 0 && LogFile::GetInstance().OpenOnce()) LogFile::GetInstance().TraceTime(1);
  return true;
}();

}  // namespace

void ParseTraceSettings(const std::string& text, TraceSettings* s) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines longer than the 511-byte read buffer come in pieces.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // Each piece is then matched as a line of its own, so text after byte 511 can act as a new
    // setting.
    if (end - pos > 511) end = pos + 511;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line.rfind("EndpointSecurityUM", 0) == 0 || line.rfind("*", 0) == 0) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        int level = 0;
        for (size_t i = eq + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          // The mask keeps the level from going negative on a long number. Parsing stops at the
          // first non-digit: "=12abc" gives 12 and "= 5" gives 0. A later matching line replaces
          // the level.
          level = static_cast<int>((static_cast<unsigned>(level) * 10u + static_cast<unsigned>(line[i] - '0')) &
                                   0x7FFFFFFFu);
        }
        s->level = level;
      }
    } else if (line.rfind("key", 0) == 0) {
      size_t eq = line.find('=');
      if (eq != std::string::npos && s->key != 0) {
        // The four bytes after '=', the line end and terminator included.
        uint8_t b[4] = {0, 0, 0, 0};
        // For "key=a" and a newline the bytes are 0x61, 0x0A, 0, 0, which read low byte first give
        // 0x0A61. That word is XORed into the key, so equal values bring it to 0 and turn
        // scrambling off.
        for (size_t i = 0; i < 4 && eq + 1 + i < line.size(); ++i) b[i] = static_cast<uint8_t>(line[eq + 1 + i]);
        uint32_t word = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        s->key ^= word;
      }
    }
  }
}

uint8_t ScrambleByte(uint32_t key) {
  uint8_t b0 = key & 0xFF, b1 = (key >> 8) & 0xFF, b2 = (key >> 16) & 0xFF, b3 = (key >> 24) & 0xFF;
  // The sum wraps to one byte: 0x04030201 gives 2 + 1 - 3 - 4 = -4, stored as 0xFC.
  return static_cast<uint8_t>(b1 + b0 - b2 - b3);
}

int TraceLevel() {
  TraceMask& m = GetTraceMask();
  return m.valid ? m.level.load() : 0;
}

uint32_t TraceKey() {
  TraceMask& m = GetTraceMask();
  return m.valid ? m.key.load() : 0;
}

void ResetTraceForTesting() {
  // The old file is closed and the attempt count cleared first, so the reloaded settings can open
  // a file under the new root.
  LogFile::GetInstance().Reset();
  GetTraceMask().Load();
  if ((GetTraceMask().level & 2) != 0 && LogFile::GetInstance().OpenOnce()) LogFile::GetInstance().TraceTime(1);
}

std::string TraceFilePath() { return LogFile::GetInstance().Path(); }

// Only the pointer is kept, so the signature must outlive the object. EKT_SCOPE_TRACE passes a
// string with static lifetime.
ScopeTrace::ScopeTrace(const char* signature) : signature_(signature), start_(std::chrono::steady_clock::now()) {
  if (TraceLevel() == 0) return;
  std::string text = std::string("[EndpointSecurityUM] :: ") + signature_ + " -> ";
  _dbgtrace_fa_text(0, nullptr, text.c_str());
}

ScopeTrace::~ScopeTrace() {
  if (TraceLevel() == 0) return;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string prefix = std::string("[EndpointSecurityUM] :: ") + signature_ + " <- ";
  // The signature goes in as the prefix, which is copied as it is; a percent sign in it is not
  // read as a format.
  _dbgtrace_fa(0, prefix.c_str(), "\n[> %.6f <]", secs);
}

}  // namespace qx

namespace {
int Finish(int cls, char* buf, size_t used) {
  // Index 2046 is the last place for the newline, with the terminator at 2047 in the callers'
  // 2048-byte buffers.
  if (used > 2046) used = 2046;
  buf[used] = '\n';
  buf[used + 1] = 0;
  _dbgtrace_dolog_a(cls, buf);
  return 0;
}

size_t Header(char* buf, const char* prefix) {
  timeval now{};
  gettimeofday(&now, nullptr);
  timeval start = qx::g_startTime;
  unsigned long ms = static_cast<unsigned long>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000);
  int n = snprintf(buf, 2048, "[%.10lu][%.4lu] x ", ms, static_cast<unsigned long>(pthread_self()));
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  if (prefix != nullptr) {
    size_t pl = strnlen(prefix, 2046 - used);
    memcpy(buf + used, prefix, pl);
    used += pl;
  }
  return used;
}
}  // namespace

int _dbgtrace_fa(int cls, const char* prefix, const char* format, ...) {
  char buf[2048];
  size_t used = Header(buf, prefix);
  if (format != nullptr && used < 2046) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + used, 2047 - used, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted, so a cut line has to be limited to
    // the end of the buffer.
    if (n > 0) used = std::min<size_t>(used + static_cast<size_t>(n), 2046);
  }
  return Finish(cls, buf, used);
}

int _dbgtrace_fa_text(int cls, const char* prefix, const char* text) {
  char buf[2048];
  size_t used = Header(buf, prefix);
  if (text != nullptr && used < 2046) {
    size_t n = strnlen(text, 2046 - used);
    memcpy(buf + used, text, n);
    used += n;
  }
  return Finish(cls, buf, used);
}

void _dbgtrace_dolog_a(int cls, char* line) {
  int level = qx::TraceLevel();
  uint32_t key = qx::TraceKey();
  size_t len = strlen(line);
  bool scrambled = key != 0;
  if (scrambled) {
    uint8_t k = qx::ScrambleByte(key);
    // Scrambles the caller's buffer in place, even when the line is then not written.
    for (size_t i = 0; i < len; ++i) line[i] = static_cast<char>(line[i] ^ k);
  }
  // Class 8 is written whatever the level, and can therefore open the file at level 0.
  if (cls != 8 && (level & 2) == 0) return;
  auto& file = qx::LogFile::GetInstance();
  if (!file.IsOpen()) {
    // Only the call that opened the file writes the start banner.
    if (file.OpenOnce()) file.TraceTime(1);
    if (!file.IsOpen()) return;
  }
  file.Write(line, len, scrambled);
}
