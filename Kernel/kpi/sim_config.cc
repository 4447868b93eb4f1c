/*
 * Turns a text of key and value lines into command-line arguments for the simulator. LoadSimConfig
 * opens the file, checks type, owner, mode and size on the open descriptor, reads it and hands the
 * text to ParseSimConfig, whose message it prefixes with the path. ConfigPath only picks a
 * location; LoadSimConfig takes its path from the caller.
 */
#include "Kernel/kpi/sim_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kpi::sim {
namespace {

constexpr size_t kMaxConfigSize = 64 * 1024;

// Removing '\r' as well lets lines that end in CRLF parse like the others.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool PositiveNumber(const std::string& v) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v.c_str(), &end);
  // Refuses text with no number, text after the number and values out of range. "2.5" passes; "0",
  // "1e6" and "nan" do not.
  return errno == 0 && end != v.c_str() && *end == '\0' && d > 0 && d < 1e6;
}

}  // namespace

std::string ConfigPath() {
  const char* env = std::getenv("QXKSIM_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/qxksimd.conf";
}

// Collects into `out` and moves it to `*args` only when no line was bad, so a failure leaves the
// caller's list as it was.
bool ParseSimConfig(const std::string& text, std::vector<std::string>* args, std::string* error) {
  std::vector<std::string> out;
  size_t start = 0;
  int line_no = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // After the last line `start` goes one past the end, which stops the loop.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    if (line.find('\0') != std::string::npos) {
      *error = "line " + std::to_string(line_no) + ": NUL byte";
      return false;
    }
    line = Trim(line);
    // '#' starts a comment only as the first character of a line; later it belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    // Only the first blank separates: "watch /srv/in box" gives the value "/srv/in box".
    size_t sp = line.find_first_of(" \t");
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : Trim(line.substr(sp));
    auto bad = [&](const std::string& why) {
      *error = "line " + std::to_string(line_no) + ": " + why;
      return false;
    };
    // Must come before the checks below, which look at value[0].
    if (value.empty()) return bad("\"" + key + "\" needs a value");
    if (key == "watch" || key == "watch-mount") {
      if (value[0] != '/') return bad(key + " needs an absolute path: " + value);
    } else if (key == "log") {
      if (value != "-" && value[0] != '/') return bad("log needs an absolute path or \"-\": " + value);
    } else if (key == "clock-rate") {
      if (!PositiveNumber(value)) return bad("clock-rate needs a positive number: " + value);
    } else {
      return bad("unknown key \"" + key + "\"");
    }
    out.push_back("--" + key);
    out.push_back(value);
  }
  *args = std::move(out);
  return true;
}

bool LoadSimConfig(const std::string& path, bool optional, std::vector<std::string>* args, std::string* error) {
  // Unlike the parser, this empties the list first, so a failure leaves no old arguments behind.
  args->clear();
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT && optional) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asking the descriptor, not the path, ties these checks to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  // Mode 0644 passes and 0664 does not; the owner must be root or the effective user.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(fd);
    *error = path + ": writable by others or owned by another user; refused";
    return false;
  }
  if (static_cast<size_t>(st.st_size) > kMaxConfigSize) {
    ::close(fd);
    *error = path + ": larger than 64 KiB";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero bytes left over if the file ended early, since the parser would refuse them as
  // NUL bytes.
  text.resize(got);
  std::string why;
  if (!ParseSimConfig(text, args, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace kpi::sim
