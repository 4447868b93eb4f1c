// The own executable's path and the process table, read from /proc.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::common {

// The executable path into `buffer`; *size receives the needed size (one
// more when the path did not fit). 0, EINVAL without size, ENAMETOOLONG
// when it did not fit, or the errno of the look-up.
int GetPathToSelf(char* buffer, size_t* size);
// The same, resolved to the real path; -1 and the needed size when the
// buffer is too small.
int GetPathToSelfAndResolve(char* buffer, size_t* size);
// The folder of the resolved executable path; -1 when it has no "/".
int GetPathToCurrentFolder(std::string* out);

// The pids of all processes, or of those whose real user id is `uid`.
int GetPIDs(std::vector<pid_t>* out);
int GetPIDsFor(uid_t uid, std::vector<pid_t>* out);

// Flag of GetAncestorsNo: stop before the first process whose short name
// differs from the pid's own.
constexpr uint32_t kAncestorsSameName = 0x1;
// The number of processes on the parent chain from `pid` (included) up to
// the one whose parent id is 0; pid 0 gives 0.
int GetAncestorsNo(uint32_t flags, pid_t pid, uint32_t* count);

// The resolved executable path as new text, read into a buffer that grows
// (at most 3 tries: -1 after that, ENOMEM without memory). With a
// component, the last path component is replaced by it (replace true) or
// by it followed by "/" (replace false).
int GetPathToSelfDyn_Base(const char* component, std::string* out, bool replace);
int GetPathToSelfDyn_AddComponent(const char* component, std::string* out);
int GetPathToSelfDyn(std::string* out);

// The process' short name (at most 16 characters) into `out` of 17 bytes;
// EINVAL when the process table has no such process.
int ProcessNameFromPID(pid_t pid, char out[17]);
// The effective and real user ids of a process; EINVAL when the process
// table has no such process.
int GetUids(pid_t pid, uid_t* effective, uid_t* real);
// The executable path from the process' argument area into `buffer`;
// GetCmdLineBase also gives the argument count when `argc` is set. EINVAL
// for a process without one (kernel threads, gone), ENAMETOOLONG when the
// path does not fit.
int GetCmdLineBase(pid_t pid, char* buffer, size_t size, int* argc);
int GetCmdLine(pid_t pid, char* buffer, size_t size);

// Waits for `thread` to end: 0 joins it. Above 0 it looks every 100 ms
// for up to `ms` + 100 ms; a thread that ended is joined (0), one still
// running is detached and gives -1, after SIGTERM when `terminate` is set.
int WaitForThread(pthread_t thread, int ms, bool terminate);

// The lowest pid whose short name is `name`; ESRCH when none runs. Our
// stand-in for asking the service manager for a job's pid.
int PidFromProcessName(const std::string& name, pid_t* pid);

}  // namespace qx::common
