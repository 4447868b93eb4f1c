/*
 * Answers questions about this executable and about other processes by reading /proc, and reports
 * failure through a non-zero return value. The path functions share one route: the link
 * /proc/self/exe is read into a string, resolved when asked for, and copied out together with its
 * size. The process look-ups parse the stat, status and cmdline entries afresh on each call, so
 * two calls in a row may see different tables. WaitForThread stands apart: it polls a thread and
 * reads nothing from /proc.
 */
#include "User/_common/Projects/CommonBase/self_process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qx::common {
namespace {

int ReadSelfExe(std::string* path) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the returned length alone marks where the path ends.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return errno;
  path->assign(buf, static_cast<size_t>(n));
  return 0;
}

int Deliver(const std::string& path, char* buffer, size_t* size, int too_small) {
  size_t needed = path.size() + 1;
  // A null buffer is a pure size query. For a path of 10 characters needed is 11 and *size becomes
  // 12; nothing is copied, and GetPathToSelfDyn_Base uses that 12 as its next buffer size.
  if (buffer == nullptr || *size < needed) {
    *size = needed + 1;
    return too_small;
  }
  memcpy(buffer, path.c_str(), needed);
  *size = needed;
  return 0;
}

// From /proc/<pid>/stat: the short name and the parent id. The name sits
// between the first "(" and the last ")", and may hold anything.
bool ReadStat(pid_t pid, std::string* name, pid_t* ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // Searching for ")" from the end matters for names that contain one: "7 (a) b) S 1" gives the
  // name "a) b", and the fields after it start at "S".
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = -1;
  if (!(rest >> state >> parent)) return false;
  *ppid = static_cast<pid_t>(parent);
  return true;
}

bool RealUid(pid_t pid, uid_t* uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    // strtoul then skips the blank after the label and stops behind the first number, the real
    // user id.
    if (line.rfind("Uid:", 0) == 0) {
      *uid = static_cast<uid_t>(strtoul(line.c_str() + 4, nullptr, 10));
      return true;
    }
  }
  return false;
}

int ListPids(bool by_uid, uid_t uid, std::vector<pid_t>* out) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return errno;
  // Cleared only once the directory is open, so a failed opendir leaves the caller's list as it
  // was.
  out->clear();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Only names that are a positive number throughout are processes; "self" fails the first test
    // and "12a" the second.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    uid_t owner;
    // A process that ended since readdir has no status left to read and is passed over, not
    // reported as an error. Without the filter its pid stays in the list, so callers must expect
    // pids that are already gone.
    if (by_uid && (!RealUid(static_cast<pid_t>(pid), &owner) || owner != uid)) continue;
    out->push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return 0;
}

}  // namespace

int GetPathToSelf(char* buffer, size_t* size) {
  if (size == nullptr) return EINVAL;
  std::string path;
  int err = ReadSelfExe(&path);
  if (err != 0) return err;
  return Deliver(path, buffer, size, ENAMETOOLONG);
}

int GetPathToSelfAndResolve(char* buffer, size_t* size) {
  if (size == nullptr) return EINVAL;
  std::string path;
  int err = ReadSelfExe(&path);
  if (err != 0) return err;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return errno;
  // -1 cannot clash with an errno value. realpath may itself fail with ENAMETOOLONG, and
  // GetPathToSelfDyn_Base has to tell that from a buffer worth enlarging.
  return Deliver(resolved, buffer, size, -1);
}

int GetPathToCurrentFolder(std::string* out) {
  char buf[PATH_MAX];
  size_t size = sizeof(buf);
  int err = GetPathToSelfAndResolve(buf, &size);
  if (err != 0) return err;
  std::string path = buf;
  // "/opt/app/tool" gives "/opt/app"; an executable directly under the root gives an empty folder.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  *out = path.substr(0, slash);
  return 0;
}

int GetPIDs(std::vector<pid_t>* out) { return ListPids(false, 0, out); }
int GetPIDsFor(uid_t uid, std::vector<pid_t>* out) { return ListPids(true, uid, out); }

// For a chain 50, 20, 1 the count starts at 1 for pid 50 and ends at 3, since the parent id of 1
// is 0. If an ancestor vanishes during the walk the result is ESRCH, and *count holds the number
// reached so far.
int GetAncestorsNo(uint32_t flags, pid_t pid, uint32_t* count) {
  *count = 0;
  if (pid == 0) return 0;
  std::string first_name, name;
  pid_t ppid = 0;
  if (!ReadStat(pid, &first_name, &ppid)) return ESRCH;
  *count = 1;
  // Bounded: a table that changes under us cannot keep the walk going.
  for (int guard = 0; ppid != 0 && guard < 4096; ++guard) {
    pid_t next = ppid;
    if (!ReadStat(next, &name, &ppid)) return ESRCH;
    // Leaves before the increment, so the first process with another name is not counted.
    if ((flags & kAncestorsSameName) && name != first_name) break;
    ++*count;
  }
  return 0;
}

int GetPathToSelfDyn_Base(const char* component, std::string* out, bool replace) {
  // The path may grow between tries (a renamed executable); give up after
  // three.
  size_t size = 256;
  // A path of 300 characters fails the first try with 256 bytes, comes back with size 302, and
  // fits on the second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return ENOMEM;
    size_t got = size;
    int err = GetPathToSelfAndResolve(buf.get(), &got);
    if (err == -1) {
      size = got;
      continue;
    }
    if (err != 0) return err;
    std::string path = buf.get();
    if (component != nullptr) {
      size_t slash = path.rfind('/');
      // Keeps everything up to and including the last slash: with "Resources", "/a/tool" becomes
      // "/a/Resources", or "/a/Resources/" when replace is false.
      path.erase(slash == std::string::npos ? 0 : slash + 1);
      path += component;
      if (!replace) path += "/";
    }
    *out = std::move(path);
    return 0;
  }
  return -1;
}

int GetPathToSelfDyn_AddComponent(const char* component, std::string* out) {
  return GetPathToSelfDyn_Base(component, out, true);
}

int GetPathToSelfDyn(std::string* out) { return GetPathToSelfDyn_Base(nullptr, out, true); }

int ProcessNameFromPID(pid_t pid, char out[17]) {
  std::string name;
  pid_t ppid = 0;
  if (pid < 0 || !ReadStat(pid, &name, &ppid)) return EINVAL;
  // The limit of 17 includes the terminating zero, so a longer name is cut to 16 characters.
  snprintf(out, 17, "%s", name.c_str());
  return 0;
}

int GetUids(pid_t pid, uid_t* effective, uid_t* real) {
  if (pid < 0) return EINVAL;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // Real, effective, saved, file-system.
    std::istringstream ids(line.substr(4));
    unsigned long r = 0, e = 0;
    // The line lists the real id first, the reverse of the parameter order. Neither output is
    // written unless both numbers parse.
    if (!(ids >> r >> e)) return EINVAL;
    *real = static_cast<uid_t>(r);
    *effective = static_cast<uid_t>(e);
    return 0;
  }
  return EINVAL;
}

int GetCmdLineBase(pid_t pid, char* buffer, size_t size, int* argc) {
  if (pid < 0 || buffer == nullptr || size == 0) return EINVAL;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The executable's path, as the process table records it; its first
  // argument only when the path cannot be read.
  char exe[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
  // args holds the arguments with a zero after each; c_str() stops at the first zero and so yields
  // the first argument alone. Without a link and without arguments the path is empty and the call
  // ends in EINVAL.
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(args.c_str());
  if (path.empty()) return EINVAL;
  if (path.size() + 1 > size) return ENAMETOOLONG;
  memcpy(buffer, path.c_str(), path.size() + 1);
  // Counts terminators: "a", zero, "-b", zero makes 2.
  if (argc != nullptr) *argc = static_cast<int>(std::count(args.begin(), args.end(), '\0'));
  return 0;
}

int GetCmdLine(pid_t pid, char* buffer, size_t size) { return GetCmdLineBase(pid, buffer, size, nullptr); }

int WaitForThread(pthread_t thread, int ms, bool terminate) {
  if (ms <= 0) return pthread_join(thread, nullptr);
  // A timed join in place of probing a detached thread, whose handle may
  // already name another thread.
  for (int waited = 0; waited <= ms + 100; waited += 100) {
    int err = pthread_tryjoin_np(thread, nullptr);
    if (err == 0) return 0;
    // EBUSY alone means the thread is still running; any other error would not change by waiting.
    if (err != EBUSY) return err;
    usleep(100 * 1000);
  }
  if (terminate) pthread_kill(thread, SIGTERM);
  // From here on the handle belongs to no one, so after -1 the caller must not join the thread.
  pthread_detach(thread);
  return -1;
}

int PidFromProcessName(const std::string& name, pid_t* pid) {
  std::vector<pid_t> pids;
  int err = GetPIDs(&pids);
  if (err != 0) return err;
  // readdir promises no order; sorting makes the first match the lowest pid.
  std::sort(pids.begin(), pids.end());
  for (pid_t candidate : pids) {
    std::string own;
    pid_t ppid = 0;
    if (ReadStat(candidate, &own, &ppid) && own == name) {
      *pid = candidate;
      return 0;
    }
  }
  return ESRCH;
}

}  // namespace qx::common
