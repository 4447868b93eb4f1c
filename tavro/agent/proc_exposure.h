// Whether other local users can read this machine's process command lines.
//
// The update tool takes the proxy credentials on its command line (its
// protocol has no other way); on a default Linux /proc every user can read
// every process's command line. Mounting /proc with hidepid=invisible (or
// noaccess, ptraceable; 2, 1, 4 in older kernels) hides other users'
// processes.
#pragma once

#include <string>
#include <string_view>

namespace tavro::agent {

// From the text of /proc/mounts: true when a proc file system is mounted
// at /proc without a hidepid option that hides other users' processes;
// false when none is mounted there.
bool ProcShowsOtherUsersCommandLines(std::string_view mounts);

// The same for this machine, from /proc/mounts (false when unreadable).
bool ProcShowsOtherUsersCommandLines();

// The warning the agent logs at start when a proxy password is configured
// and ProcShowsOtherUsersCommandLines() holds.
inline constexpr const char* kProxyPasswordExposedWarning =
    "proxy password configured and /proc shows every user's command lines: local users can read the proxy "
    "credentials while the update tool runs; mount /proc with hidepid=invisible";

}  // namespace tavro::agent
