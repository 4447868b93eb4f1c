// The own executable's path and the process table, read from /proc.
#pragma once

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

}  // namespace qx::common
