/*
 * Turns a chosen action on a detected file into a change on disk and writes the outcome back to
 * the detection it came from. Two paths lead in, one for a stored real-time event and one for the
 * threats of a scan report; both read the object path and recorded identity, then meet in
 * RemediateFile. For actions that touch the file, that step inspects it before a scan, the
 * quarantine or an unlink gets it. Failures travel as values, and a detection is updated only
 * after success. A threat's mutex guards its event, except while the file step runs.
 */
#include "tavro/agent/remediation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/no_symlinks.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "tavro/agent/ap_manager.h"
#include "tavro/services/history/ap_history.h"
#include "tavro/services/scan_visitor.h"
#include "tavro/services/settings_manager.h"

namespace tavro::agent {

namespace {

base::Error Fixed(const char* text) { return base::Error::New(text); }

FileIdentity IdentityOf(const struct stat& st) { return FileIdentity::Of(st); }

// The status of the name in its folder, not followed, checked against what
// the caller expects.
base::Error CheckRegular(const struct stat& st, const std::optional<FileIdentity>& want) {
  // The kind is tested before the identity, so a folder now at the path gives "not a regular file"
  // even when its inode differs too.
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile();
  // Without an expected identity, any regular file passes.
  if (want && !want->Matches(st)) return ErrFileReplaced();
  return base::Error();
}

int64_t NowUnix() { return base::Clock::System().Now().Unix(); }

}  // namespace

// Each of these errors is built on first use, which the language makes thread-safe, and the
// reference stays valid until static destruction at exit.
const base::Error& ErrActionRequired() {
  static const base::Error e = Fixed("action required");
  return e;
}
const base::Error& ErrUnexpectedAction() {
  static const base::Error e = Fixed("unexpected action");
  return e;
}
const base::Error& ErrDisinfectFailed() {
  static const base::Error e = Fixed("disinfect failed");
  return e;
}
const base::Error& ErrUnexpectedError() {
  static const base::Error e = Fixed("unexpected error");
  return e;
}
const base::Error& ErrThreatNotFound() {
  static const base::Error e = Fixed("threat not found");
  return e;
}
const base::Error& ErrNotRegularFile() {
  static const base::Error e = Fixed("not a regular file");
  return e;
}
const base::Error& ErrFileReplaced() {
  static const base::Error e = Fixed("file replaced since detection");
  return e;
}

std::string FormatFileIdentity(const FileIdentity& id) { return scan::FormatFileStamp(id); }

std::optional<FileIdentity> ParseFileIdentity(std::string_view text) { return scan::ParseFileStamp(text); }

// Opens the parent folder once and looks the name up relative to that descriptor, so swapping a
// folder higher up between the two steps cannot redirect the lookup.
base::Result<std::optional<FileIdentity>> InspectFile(const std::string& path, const std::optional<FileIdentity>& want) {
  base::ParentFolder parent;
  int err = 0;
  if (!base::OpenParentNoSymlinks(path, &parent, &err)) {
    // A missing folder means the file is gone as well: for /a/b/c with no /a/b, the answer is
    // nullopt, not an error.
    if (err == ENOENT) return std::optional<FileIdentity>();
    return base::FsError("stat", path, err);
  }
  struct stat st;
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return base::FsError("stat", path, errno);
  }
  // The status call succeeds on a link and describes the link itself. Mapping it to ELOOP here
  // keeps CheckRegular from reporting it as "not a regular file".
  if (S_ISLNK(st.st_mode)) return base::FsError("stat", path, ELOOP);
  if (base::Error e = CheckRegular(st, want); !e.ok()) return e;
  return std::optional<FileIdentity>(IdentityOf(st));
}

// Repeats the lookup instead of taking InspectFile's answer, because the unlink needs both the
// open parent folder and the full status. A file that vanishes after RemediateFile's inspection
// therefore comes back as an error.
base::Error RemoveFile(const std::string& path, const std::optional<FileIdentity>& want) {
  base::ParentFolder parent;
  int err = 0;
  if (!base::OpenParentNoSymlinks(path, &parent, &err)) return base::FsError("remove", path, err);
  struct stat st;
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::FsError("remove", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return base::FsError("remove", path, ELOOP);
  if (base::Error e = CheckRegular(st, want); !e.ok()) return e;
  // Removed only while the name still refers to the file just looked at.
  if (int e = base::UnlinkIfSame(parent.fd.get(), parent.name, st); e != 0) return base::FsError("remove", path, e);
  return base::Error();
}

FileActionResult RemediateFile(const services::SecurityContext& sc, services::CoreServices* core,
                               ::services::ScanAction action, const std::string& path, const std::string& threat,
                               const std::optional<FileIdentity>& want) {
  FileActionResult r;
  // Preset to the request, so a refused or failed step still names the action that was asked for.
  r.action = action;
  switch (action) {
    // Returns before the path is looked at, so skipping a missing file stays Skip and is not
    // turned into Delete.
    case ::services::Skip:
      return r;
    case ::services::Prompt:
      r.error = ErrActionRequired();
      return r;
    case ::services::Exclude:
      // The file is not inspected: an exclusion concerns the path, whether or not anything exists
      // there now.
      r.error = Exclude(sc, core, path);
      return r;
    case ::services::Disinfect:
    case ::services::Quarantine:
    case ::services::Delete:
      break;
    default:
      r.error = ErrUnexpectedAction();
      return r;
  }
  // A file already gone counts as deleted whatever was asked. A link on the
  // way, a file of another kind or another file in its place is refused:
  // acting would touch something that was never detected.
  auto seen = InspectFile(path, want);
  if (!seen.ok()) {
    r.error = seen.error();
    return r;
  }
  if (!seen->has_value()) {
    // Quarantine of a vanished file thus returns Delete, no error and an empty quarantine_id.
    r.action = ::services::Delete;
    return r;
  }
  // The identity just seen, present even when the caller had none. If inode 40 was inspected and
  // inode 41 holds the name by the time of the delete, RemoveFile refuses it.
  const std::optional<FileIdentity> id = **seen;
  switch (action) {
    case ::services::Disinfect: {
      services::ScanPlugin* scan = core != nullptr ? core->Scan() : nullptr;
      // The action comes from the scan's event and can differ from Disinfect, so it replaces the
      // preset one.
      auto [taken, err] = DisinfectThreat(scan, path);
      r.action = taken;
      r.error = err;
      return r;
    }
    case ::services::Quarantine: {
      auto qid = QuarantineThreat(sc, core != nullptr ? core->Quarantine() : nullptr, path, threat);
      if (qid.ok()) {
        r.quarantine_id = *qid;
      } else {
        r.error = qid.error();
      }
      return r;
    }
    // Only Delete arrives here, since the first switch has already returned for the other values.
    default:  // Delete
      r.error = RemoveFile(path, id);
      return r;
  }
}

std::pair<::services::ScanAction, base::Error> DisinfectThreat(services::ScanPlugin* scan, const std::string& path) {
  if (scan == nullptr) return {::services::Disinfect, services::ErrNoScan()};
  // The scan receives a pointer to this context, so it is static and outlives the call. As it is
  // never cancelled, the loop below ends only when the channel is drained.
  static const base::Context kNeverCancelled = base::Context::Background();
  ::services::ScanCreateRequest_Options opts;
  opts.set_scanarchives(true);
  opts.set_scanemails(false);
  auto ch = scan->Scan(&kNeverCancelled, ::services::Custom, ::services::Disinfect, &opts, {path},
                       std::make_shared<services::NullScanVisitor>());
  if (!ch.ok()) return {::services::Disinfect, ch.error()};
  std::shared_ptr<services::ScanEventChannel> events = *ch;
  std::optional<std::pair<::services::ScanAction, base::Error>> decided;
  for (;;) {
    auto ev = events->TryReceive();
    if (!ev) {
      // An empty receive can mean "nothing yet" or "finished"; Drained tells them apart. The short
      // sleep keeps the wait from spinning.
      if (events->Drained()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The rest of the scan's events are read only so that it can finish.
    if (decided || ev->object() != path) continue;
    // The first event for the path decides, and later ones are ignored. A successful event with
    // action Delete gives {Delete, no error}; a failed one keeps its action and adds the error.
    if (ev->result() == ::services::Success) {
      decided.emplace(ev->action(), base::Error());
    } else {
      decided.emplace(ev->action(), ErrDisinfectFailed());
    }
  }
  if (!decided) return {::services::Disinfect, ErrUnexpectedError()};
  return *decided;
}

base::Result<std::string> QuarantineThreat(const services::SecurityContext& sc, services::QuarantinePlugin* quarantine,
                                           const std::string& path, const std::string& threat) {
  // Permission comes before the null check, so a caller without it gets the same answer whether or
  // not a quarantine exists.
  if (base::Error e = sc.Assert({services::QuarantineActions}); !e.ok()) return e;
  if (quarantine == nullptr) return base::Error::New("quarantine not available");
  return quarantine->Quarantine(path, threat);
}

base::Error Exclude(const services::SecurityContext& sc, services::CoreServices* core, const std::string& path) {
  if (core == nullptr || core->Settings() == nullptr) return base::Error::New("settings not available");
  services::ExclusionAddResult added = core->Settings()->AddExcludedPaths(sc, services::kExclusionTypeLocal, {path});
  // A refused exclusion stops here, before the scan plugin is asked to reload anything.
  if (!added.error.ok()) return added.error;
  // The exclusion is already stored, so neither a missing plugin nor a failed sync turns the
  // result into an error.
  if (core->Scan() != nullptr) (void)core->Scan()->SyncSettings();
  return base::Error();
}

::services::ApRemediationResponse RemediateApThreat(const services::SecurityContext& sc, services::CoreServices* core,
                                                   ApManager* manager, const std::string& event_id,
                                                   ::services::ScanAction action) {
  ::services::ApRemediationResponse resp;
  resp.set_eventid(event_id);
  resp.set_action(action);
  // The response starts as a success echoing the request; each failure branch flips the value and
  // adds a reason.
  resp.set_value(true);
  if (core == nullptr || core->ApHistory() == nullptr) {
    resp.set_value(false);
    resp.set_reason("detection history not available");
    return resp;
  }
  auto loaded = core->ApHistory()->Get(event_id);
  if (!loaded.ok()) {
    resp.set_value(false);
    resp.set_reason(loaded.error().Text());
    return resp;
  }
  ::services::ApEvent ev = *loaded;
  std::optional<FileIdentity> recorded;
  if (auto it = ev.meta().find(kFileIdKey); it != ev.meta().end()) recorded = ParseFileIdentity(it->second);
  FileActionResult r = RemediateFile(sc, core, action, ev.object(), ev.threat(), recorded);
  // Set before the error check, so a failed response also carries the action the file step
  // reported.
  resp.set_action(r.action);
  if (!r.error.ok()) {
    resp.set_value(false);
    resp.set_reason(r.error.Text());
    return resp;
  }
  // The event is a local copy, so these changes reach the history only through Save, and a failed
  // remediation leaves the stored detection as it was.
  ev.set_action(r.action);
  (*ev.mutable_meta())["rem_at"] = std::to_string(NowUnix());
  if (!r.quarantine_id.empty()) (*ev.mutable_meta())["rem_qid"] = r.quarantine_id;
  (void)core->ApHistory()->Save(ev);
  if (manager != nullptr) manager->ForgetPrompted(ev.object());
  // Tests the action asked for, not the one taken: Disinfect on a missing file is reported as
  // Delete and still flushes. Exclude needs no flush here, as its settings sync covers it.
  if ((action == ::services::Skip || action == ::services::Disinfect) && core->Scan() != nullptr) {
    (void)core->Scan()->ApFlushCache();
  }
  return resp;
}

namespace {

::services::ScanRemediationResponse_Result RemediateScanThreat(const services::SecurityContext& sc,
                                                               services::CoreServices* core,
                                                               const ::services::ScanRemediationRequest_Action& want,
                                                               services::ScanRecord& record) {
  ::services::ScanRemediationResponse_Result res;
  res.set_eventid(want.eventid());
  res.set_action(want.action());
  res.set_value(true);
  auto it = record.threats.find(want.eventid());
  // A null entry is treated like an unknown id.
  if (it == record.threats.end() || it->second == nullptr) {
    res.set_value(false);
    res.set_reason(ErrThreatNotFound().Text());
    return res;
  }
  services::DetectedThreat& threat = *it->second;
  std::string object, name;
  // The file the engine read, when the report recorded it: only that file
  // is acted on, whatever was put at its path since. Older reports have no
  // identity and keep the link-free checks alone.
  std::optional<FileIdentity> identity;
  {
    // Copies what the file step needs, so nothing refers into the event once the lock is released.
    std::lock_guard<std::mutex> lock(threat.mu);
    object = threat.event.object();
    name = threat.event.threat();
    if (auto id = threat.event.meta().find(kFileIdKey); id != threat.event.meta().end()) {
      identity = ParseFileIdentity(id->second);
      // An identity that is present but unreadable, such as "abc", refuses the action rather than
      // falling back to the path checks.
      if (!identity) {
        res.set_value(false);
        res.set_reason(ErrFileReplaced().Text());
        return res;
      }
    }
  }
  // The file step runs without the threat's lock: a disinfection scan can
  // take long, and readers of the report must not wait for it.
  FileActionResult r = RemediateFile(sc, core, want.action(), object, name, identity);
  res.set_action(r.action);
  std::lock_guard<std::mutex> lock(threat.mu);
  // On failure the event keeps its earlier action and metadata.
  if (!r.error.ok()) {
    res.set_value(false);
    res.set_reason(r.error.Text());
    return res;
  }
  if (!r.quarantine_id.empty()) (*threat.event.mutable_meta())["rem_qid"] = r.quarantine_id;
  // The action asked for, while the result tells the action taken: the two
  // differ when a missing file is reported as deleted.
  threat.event.set_action(want.action());
  return res;
}

}  // namespace

std::vector<::services::ScanRemediationResponse_Result> RemediateScanThreats(
    const services::SecurityContext& sc, services::CoreServices* core, const ::services::ScanRemediationRequest& request,
    services::ScanRecord& record, const log::Logger& logger) {
  std::vector<::services::ScanRemediationResponse_Result> out;
  out.reserve(static_cast<size_t>(request.actions_size()));
  // A failed action does not stop the rest. If one id is listed twice with Delete, the first
  // removes the file, and the second finds it missing and also reports a successful Delete.
  for (const auto& a : request.actions()) {
    out.push_back(RemediateScanThreat(sc, core, a, record));
    const auto& r = out.back();
    logger.Debug("threat remediated", {{"action", services::EnumText(r.action())},
                                       {"eventId", r.eventid()},
                                       {"success", r.value()},
                                       {"reason", r.reason()}});
  }
  // Runs once after the loop, when every event has its final action and no threat lock is held by
  // this call.
  record.PostRemediate();
  return out;
}

Remediator ScanRemediator(log::Logger logger) {
  // The logger is captured by value because the returned function outlives this call.
  return [logger](const services::SecurityContext& sc, services::CoreServices* core, const std::string& scan_id,
                  const std::vector<RemediationAction>& actions,
                  const services::ScanRecordPtr& record) -> std::vector<RemediationResult> {
    std::vector<RemediationResult> out;
    // Without a record the result is empty, not one failure per action.
    if (record == nullptr) return out;
    ::services::ScanRemediationRequest req;
    req.set_scanid(scan_id);
    for (const auto& a : actions) {
      auto* x = req.add_actions();
      x->set_eventid(a.event_id);
      x->set_action(a.action);
    }
    for (const auto& r : RemediateScanThreats(sc, core, req, *record, logger.With("sid", scan_id))) {
      out.push_back(RemediationResult{r.eventid(), r.action(), r.value(), r.reason()});
    }
    return out;
  };
}

std::function<base::Error(const std::string& path)> FileDisinfector(services::CoreServices* core) {
  // Holds the bare pointer, so the container must outlive the function. The plugin is looked up at
  // each call, so it may be set after this function is made.
  return [core](const std::string& path) {
    return DisinfectThreat(core != nullptr ? core->Scan() : nullptr, path).second;
  };
}

}  // namespace tavro::agent
