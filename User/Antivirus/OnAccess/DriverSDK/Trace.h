// One trace line per request record, written to the host's trace
// descriptor while debug logging is on; tests and tools read these lines.
#pragma once

#include <cstdint>
#include <string>

#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"

namespace qx::hastrel {

// At most 1024 bytes; a line that fills them ends in a line feed. Empty
// when even the head does not fit.
std::string TraceLine(const VnodeWatcherData_3_& record, uint32_t scan_flags);
// Writes the line with one write call; failures are ignored.
void VNodeTrace(int fd, const VnodeWatcherData_3_& record, uint32_t scan_flags);

// Name tables for tools that print records: vnode types 0-10, file
// operations 1-7 and file-system tags 0-24; all ones is "(unknown)". A tag
// beyond the table is reported on the standard error stream and has no name.
const char* vtype_name(int64_t type);
const char* fileop_action_name(uint32_t code);
const char* vtag_name(int64_t tag);

}  // namespace qx::hastrel
