/*
 * Formats a printf-style message into a fixed stack buffer and passes it to one process-wide sink,
 * or to standard error when none is set. The capturing sink guards its stored texts with its own
 * mutex, so one thread can read them while others log.
 */
#include "Kernel/kpi/iolog.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace kpi {
namespace {
std::atomic<LogSink*> g_sink{nullptr};
}  // namespace

void SetLogSink(LogSink* sink) { g_sink.store(sink); }

void IOLog(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so a 3000-byte message is cut to the 2047 bytes that
  // buf holds.
  std::string text(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
  if (LogSink* s = g_sink.load()) {
    s->Write(text);
    return;
  }
  // One write per line keeps lines whole when threads log at once.
  ssize_t unused = ::write(2, text.data(), text.size());
  (void)unused;
}

void CapturingLogSink::Write(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  lines_.push_back(text);
}

std::vector<std::string> CapturingLogSink::Lines() {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

int CapturingLogSink::Count(const std::string& needle) {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
  return n;
}

void CapturingLogSink::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  lines_.clear();
}

}  // namespace kpi
