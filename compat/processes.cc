/*
 * Answers process questions from a proc tree under root_: List parses the stat file of each
 * numbered folder, while the path and name lookups read exe and comm for a single pid. Processes
 * can vanish at any moment, so a failed read of one process becomes a skipped entry or nullopt,
 * and List reports an error when root_ cannot be opened. FakeProcessTable answers the same calls
 * from its own members.
 */
#include "compat/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace tavro::compat {
namespace {

// Kernel short names are at most 16 bytes including the terminator on macOS;
// /proc/<pid>/comm holds at most 15 characters.
constexpr size_t kMaxName = 16;

// Loops until read returns 0, since one call may return only part of the file. Interrupted reads
// are retried; any other error discards what was read. The size test follows the append, so the
// result can exceed 64 KiB by up to one buffer.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  return out;
}

// Doubles as the filter in List that tells process folders from entries such as "cpuinfo". The
// range check keeps the narrowing cast lossless.
std::optional<int> ParsePid(std::string_view s) {
  auto v = base::ParseInt(s);
  if (!v || *v <= 0 || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<std::string> ReadExeLink(const std::string& link) {
  // proc_pidpath fills at most 4095 bytes; a longer path is no path.
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminator, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<ProcessInfo> ParseProcStat(std::string_view stat) {
  // "<pid> (<comm>) <state> <ppid> ...": the name may itself hold ") ", so
  // the last ")" ends it.
  size_t open = stat.find(" (");
  size_t close = stat.rfind(')');
  // The last test keeps close - open - 2 from wrapping below zero when the only ")" comes before
  // the name, as in "1) (x".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  auto pid = ParsePid(stat.substr(0, open));
  if (!pid) return std::nullopt;
  ProcessInfo p;
  p.pid = *pid;
  // In "42 (a) b) c) R 7 42", open is 2 and close is 11, so 7 characters from index 4 give "a) b)
  // c".
  p.name = std::string(stat.substr(open + 2, close - open - 2));
  if (p.name.size() > kMaxName) p.name.resize(kMaxName);
  std::string_view rest = stat.substr(close + 1);
  auto fields = base::Split(base::TrimSpace(rest), ' ');
  if (fields.size() < 2) return std::nullopt;
  auto ppid = base::ParseInt(fields[1]);
  // ParsePid would be wrong here: a parent of 0 is valid, as for process 1.
  if (!ppid || *ppid < 0 || *ppid > INT32_MAX) return std::nullopt;
  p.ppid = static_cast<int>(*ppid);
  return p;
}

base::Result<std::vector<ProcessInfo>> ProcFsTable::List() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
  if (!dir) return base::FsError("open", root_, errno);
  std::vector<ProcessInfo> out;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    auto pid = ParsePid(e->d_name);
    if (!pid) continue;
    // A process that ends between the listing and this read is simply gone.
    auto text = ReadSmallFile(root_ + "/" + e->d_name + "/stat");
    if (!text) continue;
    auto info = ParseProcStat(*text);
    // A record whose own pid disagrees with its folder name is dropped.
    if (info && info->pid == *pid) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<std::string> ProcFsTable::ExecutablePath(int pid) {
  if (pid <= 0) return std::nullopt;
  return ReadExeLink(root_ + "/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> ProcFsTable::SelfExecutablePath() {
  // "self" rather than our pid: right in a pid namespace of our own too.
  std::optional<std::string> path = ReadExeLink(root_ + "/self/exe");
  // front() needs a non-empty string, which ReadExeLink guarantees by refusing n <= 0. Anything
  // not starting with "/" is refused because callers are promised an absolute path.
  if (!path || path->front() != '/') return std::nullopt;
  return path;
}

std::optional<std::string> ProcFsTable::Name(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadSmallFile(root_ + "/" + std::to_string(pid) + "/comm");
  if (!text) return std::nullopt;
  // The kernel ends comm with a newline that is not part of the name. It goes before the empty
  // check, so a file holding only a newline gives nullopt.
  std::string name = *text;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  if (name.size() > kMaxName) name.resize(kMaxName);
  return name;
}

base::Result<std::vector<ProcessInfo>> FakeProcessTable::List() {
  if (list_error) return list_error;
  return processes;
}

std::optional<std::string> FakeProcessTable::ExecutablePath(int pid) {
  auto it = paths.find(pid);
  if (it == paths.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeProcessTable::SelfExecutablePath() { return self_path; }

// Names come from processes but paths from the separate map, so a test must fill both for one pid
// to answer both lookups. With duplicate pids the first entry wins.
std::optional<std::string> FakeProcessTable::Name(int pid) {
  for (const auto& p : processes) {
    if (p.pid == pid) return p.name;
  }
  return std::nullopt;
}

}  // namespace tavro::compat
