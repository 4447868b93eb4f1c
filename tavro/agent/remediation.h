// What the agent does to a detected file: the single file actions (delete,
// quarantine, disinfect, exclude), the generic step that applies one
// services::ScanAction to one file, and the procedures that apply a user's or
// a scan's choice to a stored detection or to the threats of a scan report.
//
// Every step runs on the caller's thread and returns when the action is
// done. Permission checks here are only the quarantine step's
// (QuarantineActions) and the exclusion store's own; the operations that
// expose remediation assert the caller's remediation permission first.
//
// Files are acted on as root at paths that users can change: a detected
// file lies in a folder its owner can write, and between the detection and a
// later remediation a folder on the way can be swapped for a link to
// somewhere else. So a path is only ever resolved component by component
// without following a link, and a file is touched only while the name still
// refers to a regular file (with the recorded identity, when one is known).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/scan/results.h"
#include "tavro/agent/scan_manager.h"
#include "tavro/services/core_services.h"
#include "tavro/services/history/scan_record.h"
#include "tavro/services/quarantine_plugin.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/schema.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::agent {

class ApManager;

const base::Error& ErrActionRequired();    // "action required"
const base::Error& ErrUnexpectedAction();  // "unexpected action"
const base::Error& ErrDisinfectFailed();   // "disinfect failed"
const base::Error& ErrUnexpectedError();   // "unexpected error"
const base::Error& ErrThreatNotFound();    // "threat not found"
const base::Error& ErrNotRegularFile();    // "not a regular file"
const base::Error& ErrFileReplaced();      // "file replaced since detection"

// A file's identity as recorded with its detection: device, inode and change
// time of the file the engine read (older records have no change time).
using FileIdentity = scan::FileStamp;

// The detection's meta key holding that identity, "<device>:<inode>:<ctime
// ns>" ("<device>:<inode>" in older records); a later decision on the
// detection acts only on that file.
inline constexpr const char* kFileIdKey = scan::kFileStampKey;
std::string FormatFileIdentity(const FileIdentity& id);
// nullopt for anything but two or three decimal numbers joined by ':'.
std::optional<FileIdentity> ParseFileIdentity(std::string_view text);

// Looks at `path` without following a link in any component. nullopt when
// it (or a folder on the way) does not exist; the identity of the regular
// file it names; otherwise an error: a link on the way ("too many levels of
// symbolic links"), not a regular file, a file other than `want`, or the
// status error.
base::Result<std::optional<FileIdentity>> InspectFile(const std::string& path,
                                                      const std::optional<FileIdentity>& want = std::nullopt);

// Removes the regular file `path` names, resolved without links, and only
// while its name still refers to the file that was inspected. A missing file
// is an error here (ENOENT).
base::Error RemoveFile(const std::string& path, const std::optional<FileIdentity>& want = std::nullopt);

// The outcome of one file step.
struct FileActionResult {
  ::services::ScanAction action = ::services::Skip;  // the action taken
  std::string quarantine_id;                          // of a quarantine, else empty
  base::Error error;
};

// Applies `action` to the file at `path`: Skip does nothing; Disinfect,
// Quarantine and Delete report a file that is already gone as Delete with
// no error; Prompt is "action required"; Exclude adds the path to the
// user's exclusions; any other value is "unexpected action".
FileActionResult RemediateFile(const services::SecurityContext& sc, services::CoreServices* core,
                               ::services::ScanAction action, const std::string& path, const std::string& threat,
                               const std::optional<FileIdentity>& want = std::nullopt);

// Runs a one-file Custom scan with action Disinfect and waits for it: the
// action the scan reports for `path`, with "disinfect failed" when that was
// not a success, and "unexpected error" when the scan ended without an event
// for `path`.
std::pair<::services::ScanAction, base::Error> DisinfectThreat(services::ScanPlugin* scan, const std::string& path);

// QuarantineActions, then the file into the quarantine; the entry id.
base::Result<std::string> QuarantineThreat(const services::SecurityContext& sc, services::QuarantinePlugin* quarantine,
                                           const std::string& path, const std::string& threat);

// Adds `path` to the user's exclusions (the store checks the caller), then
// has the scan plugin re-apply its settings, which flushes the real-time
// verdict cache.
base::Error Exclude(const services::SecurityContext& sc, services::CoreServices* core, const std::string& path);

// Applies the user's decision to a stored real-time detection, on the file
// recorded with it (kFileIdKey) when there is one. Never fails as a call:
// failures come back in the response. On success the detection
// is saved with the action taken, the path leaves the manager's prompted
// paths (`manager` may be null), and for Skip and Disinfect the real-time
// verdict cache is flushed.
::services::ApRemediationResponse RemediateApThreat(const services::SecurityContext& sc, services::CoreServices* core,
                                                   ApManager* manager, const std::string& event_id,
                                                   ::services::ScanAction action);

// Applies each requested action to the record's threats, in order; one
// result each. Logs "threat remediated" per action on `logger`, then
// recounts the record's per-action totals. The caller owns the record and
// saves it afterwards.
std::vector<::services::ScanRemediationResponse_Result> RemediateScanThreats(
    const services::SecurityContext& sc, services::CoreServices* core, const ::services::ScanRemediationRequest& request,
    services::ScanRecord& record, const log::Logger& logger);

// The scan manager's remediation at the end of an on-demand scan, through
// RemediateScanThreats.
Remediator ScanRemediator(log::Logger logger);

// The disinfection the quarantine's disinfect-and-restore applies to its
// private copy (HandlerDeps::disinfect_file): DisinfectThreat on the
// container's scan plugin, its error only.
std::function<base::Error(const std::string& path)> FileDisinfector(services::CoreServices* core);

}  // namespace tavro::agent
