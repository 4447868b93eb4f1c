#include "tavro/agent/ap_manager.h"

#include <charconv>
#include <thread>

#include "base/strings.h"
#include "core/log/service.h"
#include "tavro/agent/remediation.h"
#include "tavro/services/history/ap_history.h"
#include "tavro/services/schema/security_context.h"
#include "tavro/services/settings_manager.h"

namespace tavro::agent {
namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The browsers' and the system's temporary downloads: a half-written file
// in which a scan finds a threat is denied without being recorded; the
// finished download is judged like any file.
bool TemporaryDownload(const std::string& name, const std::string& path) {
  return (Contains(name, "Safari") && Contains(path, ".download/")) ||
         (name == "Google Chrome" && Contains(path, "/.com.google.Chrome.")) ||
         (name == "Finder" && EndsWith(path, ".crdownload")) ||
         (name == "Google Chrome" && EndsWith(path, ".crdownload")) ||
         (name == "Google Chrome Helper" && Contains(path, "Caches/Google/Chrome/Default/Cache/")) ||
         (name == "Opera" && Contains(path, "/.Opera.")) || (name == "Opera" && EndsWith(path, ".opdownload")) ||
         (name == "Firefox" && Contains(path, "/Caches/Firefox/Profiles/")) ||
         (name == "Archive Utility" && Contains(path, "/Cleanup At Startup/"));
}

// The file is acted on only while the path names the regular file the scan
// read, through no link; otherwise the primary action fails and the
// secondary one decides.
bool StillTheFileRead(const std::string& path, const std::optional<FileIdentity>& identity) {
  if (!identity) return false;
  auto seen = InspectFile(path, identity);
  return seen.ok() && seen->has_value();
}

std::optional<int64_t> ParsePid(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<std::unique_ptr<ApManager>> ApManager::New(services::CoreServices* core, ApManagerOptions o) {
  log::Logger logger;
  if (core != nullptr && core->Log() != nullptr) {
    auto lg = core->Log()->ServiceLogger("ap");
    if (!lg.ok()) return lg.error();
    logger = *lg;
  } else if (o.logger) {
    logger = *o.logger;
  }
  std::shared_ptr<platform::SysLayer> sys = o.sys;
  if (!sys) sys = platform::NewSysLayer(platform::SysConfig{logger, nullptr, nullptr});
  std::set<std::string> bundles(o.exclude_bundles.begin(), o.exclude_bundles.end());
  size_t workers = o.post_workers;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  return std::unique_ptr<ApManager>(new ApManager(
      core, std::move(logger), std::move(sys), std::move(o.identity), std::move(bundles), o.suppress, workers,
      o.post_queue, o.remediation_workers == 0 ? 1 : o.remediation_workers, o.remediation_queue,
      o.clock != nullptr ? o.clock : &base::Clock::System()));
}

ApManager::ApManager(services::CoreServices* core, log::Logger logger, std::shared_ptr<platform::SysLayer> sys,
                     std::shared_ptr<compat::CodeIdentity> identity, std::set<std::string> bundles,
                     std::chrono::nanoseconds suppress, size_t workers, size_t queue, size_t remediation_workers,
                     size_t remediation_queue, base::Clock* clock)
    : core_(core),
      logger_(std::move(logger)),
      sys_(std::move(sys)),
      identity_(std::move(identity)),
      xb_(std::move(bundles)),
      clock_(clock),
      cache_(std::make_unique<services::FsTtlCache>(suppress, *clock)),
      pool_(std::make_unique<base::ThreadPool>(workers, queue == 0 ? 1 : queue)),
      remedy_(std::make_unique<base::ThreadPool>(remediation_workers, remediation_queue == 0 ? 1 : remediation_queue)) {}

ApManager::~ApManager() { Close(); }

void ApManager::Close() {
  std::call_once(closed_, [this] {
    done_.Cancel();
    // Queued files are still dealt with; their records go to the recording
    // pool, which closes after them.
    remedy_->Close();
    pool_->Close();
    (void)cache_->Close();
  });
}

void ApManager::ForgetPrompted(const std::string& path) { cache_->Remove(path); }

std::pair<bool, int64_t> ApManager::Filter(int64_t pid, const std::string& path, uint64_t /*size*/) {
  const int p = static_cast<int>(pid);
  platform::AppInfo app = sys_->PidAppInfo(p);
  std::string name = app.localized_name;
  if (!app.ok || name.empty()) name = sys_->ProcName(p).first;
  if (!name.empty() && TemporaryDownload(name, path)) return {true, kVerdictDenied};
  // Only the platform's word on the executable counts, never the bundle id
  // the process's application object reports.
  if (!xb_.empty() && identity_ != nullptr && pid > 0 && pid <= INT32_MAX) {
    if (auto vouched = identity_->VouchedBundleId(p); vouched && xb_.count(*vouched) > 0) return {true, kVerdictNone};
  }
  return {false, kVerdictNone};
}

int64_t ApManager::Verdict(const ::services::ApEvent& event) {
  Remedy r;
  r.ev = event;
  ::services::ApEvent& ev = r.ev;
  int64_t verdict = kVerdictDenied;
  auto completion = ::services::ActivityEvent_Completion_Notify;
  auto& meta = *ev.mutable_meta();

  if (core_ != nullptr && core_->Settings() != nullptr) r.options = core_->Settings()->GetApOptions();
  const ::services::ApOptions& opts = r.options;
  const std::string path = ev.object();

  if (opts.primaryaction() == ::services::Prompt && !cache_->Insert(path)) {
    logger_.Debug("already prompted, suppressing", {{"path", path}, {"threat", ev.threat()}});
    return kVerdictInfected;
  }

  // The file the engine read, as the scan recorded it from the descriptor
  // it read: every action, now or on a later decision, acts only on that
  // very file. What the path names now may be another file put in its place
  // during the scan (a folder swapped for another); without a recorded
  // identity nothing is touched.
  if (auto it = meta.find(kFileIdKey); it != meta.end()) r.identity = ParseFileIdentity(it->second);
  if (!r.identity) meta.erase(kFileIdKey);
  switch (opts.primaryaction()) {
    case ::services::Skip:
    case ::services::Exclude:
      ev.set_action(::services::Skip);
      break;
    case ::services::Prompt:
      verdict = kVerdictInfected;
      ev.set_action(::services::Prompt);
      completion = ::services::ActivityEvent_Completion_Prompt;
      break;
    case ::services::Delete:
    case ::services::Quarantine:
      // The file is denied whatever becomes of it: the action follows on a
      // remediation worker.
      verdict = kVerdictInfected;
      r.primary_pending = true;
      break;
    case ::services::Disinfect: {
      // Its outcome is the verdict: a cleaned file is allowed.
      if (!StillTheFileRead(path, r.identity)) {
        r.primary_failed = true;
        verdict = kVerdictInfected;
        break;
      }
      auto [taken, err] = DisinfectThreat(core_ != nullptr ? core_->Scan() : nullptr, path);
      if (err.ok()) {
        ev.set_action(taken);
        verdict = kVerdictClean;
        r.remediated = true;
      } else {
        r.primary_failed = true;
        verdict = kVerdictInfected;
      }
      break;
    }
    default:
      break;
  }
  // Who accessed the file is read now, while the process is most likely
  // still there.
  FillProcess(ev);
  logger_.Debug("threat detected", {{"path", path}, {"threat", ev.threat()}});

  if (!r.primary_pending && !r.primary_failed) {
    if (r.remediated) meta["rem_at"] = std::to_string(clock_->Now().Unix());
    HandOff(ev, completion, opts);
    return verdict;
  }
  // The same file judged again before it is taken: its first detection
  // stands for it.
  std::string key;
  if (r.primary_pending && r.identity) {
    key = path + '\0' + meta[kFileIdKey];
    std::lock_guard<std::mutex> lock(taking_mu_);
    if (!taking_.insert(key).second) {
      logger_.Debug("already being taken", {{"path", path}, {"threat", ev.threat()}});
      return verdict;
    }
  }
  auto remedy = std::make_shared<Remedy>(std::move(r));
  if (remedy_->TrySubmit([this, remedy, key] {
        Remediate(*remedy);
        Taken(key);
      })) {
    return verdict;
  }
  Taken(key);
  // Full (a flood of detections) or closing: the file stays denied and the
  // detection waits for the user's decision, as a prompted one does.
  pending_.fetch_add(1);
  ::services::ApEvent& left = remedy->ev;
  logger_.Warn("remediation queue full, detection left pending", {{"path", path}, {"threat", left.threat()}});
  left.set_action(::services::Prompt);
  HandOff(left, ::services::ActivityEvent_Completion_Prompt, opts);
  return verdict;
}

void ApManager::Remediate(Remedy& r) {
  ::services::ApEvent& ev = r.ev;
  auto& meta = *ev.mutable_meta();
  const std::string& path = ev.object();
  const services::SecurityContext sc = services::AclLocalSecurityContext();
  if (r.primary_pending) {
    switch (r.options.primaryaction()) {
      case ::services::Delete:
        if (r.identity && RemoveFile(path, r.identity).ok()) {
          ev.set_action(::services::Delete);
          r.remediated = true;
        } else {
          r.primary_failed = true;
        }
        break;
      case ::services::Quarantine: {
        if (!StillTheFileRead(path, r.identity)) {
          r.primary_failed = true;
          break;
        }
        auto qid = QuarantineThreat(sc, core_ != nullptr ? core_->Quarantine() : nullptr, path, ev.threat());
        if (qid.ok()) {
          ev.set_action(::services::Quarantine);
          r.remediated = true;
          if (!qid->empty()) meta["rem_qid"] = *qid;
        } else {
          r.primary_failed = true;
        }
        break;
      }
      default:
        break;
    }
  }
  if (r.primary_failed) {
    FileActionResult fr;
    const ::services::ScanAction second = r.options.secondaryaction();
    if (!r.identity && (second == ::services::Delete || second == ::services::Quarantine ||
                        second == ::services::Disinfect)) {
      fr.action = second;
      fr.error = ErrFileReplaced();
    } else {
      fr = RemediateFile(sc, core_, second, path, ev.threat(), r.identity);
    }
    if (fr.error.ok()) {
      ev.set_action(fr.action);
      r.remediated = true;
      if (!fr.quarantine_id.empty()) meta["rem_qid"] = fr.quarantine_id;
    } else {
      ev.set_action(::services::Skip);
      meta["rem_err"] = fr.error.Text();
    }
  }
  if (r.remediated) meta["rem_at"] = std::to_string(clock_->Now().Unix());
  HandOff(ev, ::services::ActivityEvent_Completion_Notify, r.options);
}

void ApManager::Taken(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(taking_mu_);
  taking_.erase(key);
}

void ApManager::HandOff(const ::services::ApEvent& ev, ::services::ActivityEvent_Completion completion,
                        const ::services::ApOptions& options) {
  if (pool_->TrySubmit([this, ev, completion, options] { Post(ev, completion, options); })) return;
  // Full (a flood of detections) or closing: the record is kept on this
  // thread; only the broadcast is given up.
  dropped_.fetch_add(1);
  logger_.Warn("detection queue full, broadcast dropped", {{"path", ev.object()}, {"threat", ev.threat()}});
  if (core_ != nullptr && core_->ApHistory() != nullptr) (void)core_->ApHistory()->Save(ev);
}

void ApManager::FillProcess(::services::ApEvent& ev) {
  auto pid = ParsePid(ev.by());
  if (!pid || *pid < INT32_MIN || *pid > INT32_MAX) return;
  const int p = static_cast<int>(*pid);
  auto& meta = *ev.mutable_meta();
  meta["pid"] = ev.by();
  if (auto [exe, found] = sys_->PidPath(p); found && !exe.empty()) meta["pid_path"] = exe;
  platform::AppInfo app = sys_->PidAppInfo(p);
  if (app.ok && !app.localized_name.empty()) {
    ev.set_by(app.localized_name);
    return;
  }
  // The process record's executable name, read for this one process rather
  // than found by listing them all: a detection must not cost a walk of the
  // whole process table while the kernel waits.
  if (auto [name, found] = sys_->ProcName(p); found && !name.empty()) {
    ev.set_by(name);
    return;
  }
  ev.set_by(base::Sprintf("pid:%d", p));
}

void ApManager::Post(const ::services::ApEvent& ev, ::services::ActivityEvent_Completion completion,
                     const ::services::ApOptions& options) {
  if (core_ == nullptr) return;
  if (core_->ApHistory() != nullptr) (void)core_->ApHistory()->Save(ev);
  if (!options.notifyon() && ev.action() != ::services::Prompt) return;
  if (core_->Activity() == nullptr) return;
  auto out = std::make_shared<::services::ActivityEvent>();
  auto& data = *out->mutable_data();
  for (const auto& [k, v] : ev.meta()) data[k] = v;
  data["rem_act"] = services::EnumText(ev.action());
  data["threat"] = ev.threat();
  out->mutable_observer()->set_kind(::services::ActivityEvent_ObserverKind_AP);
  out->mutable_observer()->set_id(ev.id());
  out->set_action(::services::ActivityEvent_Action_Access);
  out->set_outcome(::services::ActivityEvent_Outcome_ThreatDetected);
  out->set_completion(completion);
  out->mutable_source()->set_kind(::services::ActivityEvent_ObjectKind_Process);
  out->mutable_source()->set_id(ev.by());
  out->mutable_target()->set_kind(::services::ActivityEvent_ObjectKind_File);
  out->mutable_target()->set_id(ev.object());
  out->set_at(clock_->Now().Unix());
  (void)core_->Activity()->Submit(std::move(out), &done_);
}

}  // namespace tavro::agent
