/*
 * Keeps the live scans in a map by id and moves each through created, running, suspended and
 * stopped. Create registers a scan, Start has the plugin open its event channel, and the returned
 * loop forwards events until the channel is drained, then remediates and saves the record. Other
 * threads steer that loop only by changing state under the manager's lock and posting to its
 * mailbox, which it polls. A collector thread removes scans left paused or unstarted for too long.
 * Cancelling and draining a scan happens outside the manager's lock, because it can take seconds.
 */
#include "tavro/agent/scan_manager.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "base/strings.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"

namespace tavro::agent {

// The scan history's value: one "scan not found" for the whole agent.
const base::Error& ErrScanNotFound() { return services::ErrScanNotFound(); }
const base::Error& ErrScanStarted() {
  static const base::Error e = base::Error::New("scan already started");
  return e;
}
const base::Error& ErrScanNotPaused() {
  static const base::Error e = base::Error::New("scan not paused");
  return e;
}
const base::Error& ErrScanNotRunning() {
  static const base::Error e = base::Error::New("scan not running");
  return e;
}

template <typename Locations>
base::Error CheckScanLocations(const Locations& locations, bool must_exist) {
  // The cast lets one body serve both containers: size() is an int for the protobuf field and a
  // size_t for the vector.
  if (static_cast<size_t>(locations.size()) > kMaxScanLocations) {
    return base::Error::New("too many locations (at most " + std::to_string(kMaxScanLocations) + ")");
  }
  for (const std::string& loc : locations) {
    // Checked first, so that the messages below quote only valid text.
    if (!base::ValidUtf8(loc)) return base::Error::New("location is not valid UTF-8");
    if (loc.empty() || loc[0] != '/') return base::Error::New("location is not absolute: " + loc);
    if (!must_exist) continue;
    // With an error code exists() does not throw; a path that cannot be examined counts as not
    // found.
    std::error_code ec;
    if (!std::filesystem::exists(loc, ec)) return base::Error::New("location not found: " + loc);
  }
  return {};
}
// The template's body is in this source file, so each container type used elsewhere needs its own
// instantiation here, or linking fails.
template base::Error CheckScanLocations(const google::protobuf::RepeatedPtrField<std::string>&, bool);
template base::Error CheckScanLocations(const std::vector<std::string>&, bool);

base::Error CheckScanType(int type) {
  // Any other value would reach the engine as a scan of nothing, or be
  // stored and shown as a type nobody can read.
  if (type < ::services::Quick || type > ::services::Custom) return base::Error::New("invalid scan type");
  return {};
}

// Counting down makes newer ids sort first: counter 0 gives 7fffffffffffffff and counter 1 gives
// 7ffffffffffffffe. There is no padding, so text order matches number order only while the ids
// have the same length; nanosecond times of today give 16 digits.
std::string FormatScanId(uint64_t counter) {
  const uint64_t v = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - counter;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIx64, v);
  return buf;
}

namespace {

// Starts at the wall clock in nanoseconds on first use, so a restarted process continues above its
// earlier ids unless the clock went back; SeedScanIds covers that case.
std::atomic<int64_t>& ScanIdCounter() {
  static std::atomic<int64_t> counter{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  return counter;
}

}  // namespace

// fetch_add returns the old value, so adding 1 gives the value just stored. Being atomic, it gives
// two threads different ids.
std::string NextScanId() { return FormatScanId(static_cast<uint64_t>(ScanIdCounter().fetch_add(1) + 1)); }

// Call this before the first scan is created: an id handed out earlier keeps its place even if it
// sorts after a stored report.
void SeedScanIds(services::ScanHistory* history) {
  if (history == nullptr) return;
  // The newest stored report is the first id of the form.
  (void)history->Ids([](const std::string& id) {
    std::optional<int64_t> c = services::IdCounter(id);
    if (c) services::RaiseCounter(ScanIdCounter(), *c);
    return c.has_value();
  });
}

// Notices for one loop. The sender never waits: it queues and returns; a
// closed box (the loop is ending or has ended) drops what it is given.
struct ScanManager::Mailbox {
  // Post runs while the manager's lock is held. This lock is taken last and nothing is called out
  // to under it, so the two cannot deadlock.
  std::mutex mu;
  std::deque<ScanState> notices;
  bool closed = false;

  void Post(ScanState s) {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) notices.push_back(s);
  }
  // Returns at once when there is no notice. Notices come out in the order posted, so a pause
  // followed by a resume is seen that way round.
  std::optional<ScanState> Take() {
    std::lock_guard<std::mutex> lock(mu);
    if (notices.empty()) return std::nullopt;
    ScanState s = notices.front();
    notices.pop_front();
    return s;
  }
  // Closing is final; a resumed foreground scan gets a new mailbox instead.
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    notices.clear();
  }
};

// Shared by the map and the scan's loop, so it outlives its removal from the map. Start sets the
// report and the events before it makes the loop, which then reads them without the manager's
// lock.
struct ScanManager::Instance {
  std::string id;
  ::services::ScanAction action = ::services::Skip;
  ::services::ScanType type = ::services::Quick;
  std::optional<::services::ScanCreateRequest_Options> options;
  std::vector<std::string> locations;
  std::map<std::string, std::string> meta;
  // The scan's own context, not the caller's, so a foreground scan survives the end of its stream
  // when it is paused.
  base::Context ctx;
  std::shared_ptr<services::ScanRecordBuilder> report;
  std::shared_ptr<services::ScanEventChannel> events;
  // Guarded by the manager's lock.
  ScanState state = ScanState::kCreated;
  // Time of creation or of the last state change; the collector measures age from it.
  base::Time timestamp;
  // Mailbox of the newest loop; null until the scan has started.
  std::shared_ptr<Mailbox> box;

  // Looks only for the key, whatever its value; IsScheduledScan also requires the value "true".
  bool HasScheduledKey() const { return meta.count(kScheduledScanKey) > 0; }
};

ScanManager::ScanManager(std::chrono::nanoseconds max_suspend, log::Logger logger, base::Clock* clock)
    : max_suspend_(max_suspend == std::chrono::nanoseconds(0) ? std::chrono::seconds(180) : max_suspend),
      logger_(std::move(logger)),
      clock_(clock) {
  // Started in the body, when all members are constructed, since the thread uses them at once. A
  // negative maximum starts no thread.
  if (max_suspend_ > std::chrono::nanoseconds(0)) collector_ = std::thread([this] { CollectorLoop(); });
}

// The order matters: first the collector is joined, then the scans are taken out and cancelled,
// and last the running loops are awaited. Waiting for the loops before cancelling could last as
// long as the scans themselves.
ScanManager::~ScanManager() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (collector_.joinable()) collector_.join();
  std::vector<std::shared_ptr<Instance>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, inst] : scans_) {
      if (inst->box) inst->box->Post(ScanState::kStopped);
      left.push_back(inst);
    }
    scans_.clear();
  }
  for (auto& inst : left) CancelAndDrain(inst);
  // A loop still running uses this manager to end its scan; every scan is
  // canceled now, so each ends at its next event or notice.
  std::unique_lock<std::mutex> lock(stop_mu_);
  stop_cv_.wait(lock, [this] { return active_loops_ == 0; });
}

// One pass per maximum suspension, so with 180 s a paused scan goes roughly 180 to 360 s after its
// pause. The lock is released during a pass because loops take it to begin and end, and a pass may
// spend seconds draining.
void ScanManager::CollectorLoop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (!stopping_) {
    if (stop_cv_.wait_for(lock, max_suspend_, [this] { return stopping_; })) break;
    lock.unlock();
    CollectSuspended();
    lock.lock();
  }
}

// The caller holds the manager's lock, which guards both fields.
void ScanManager::Transition(Instance& inst, ScanState s) {
  inst.state = s;
  inst.timestamp = clock_->Now();
}

void ScanManager::CancelAndDrain(const std::shared_ptr<Instance>& inst) {
  inst->ctx.Cancel();
  // No channel means the scan did not start, so there is nothing to drain.
  if (!inst->events) return;
  // The producer sends with the scan's context, so cancelling frees it; the
  // drain only takes what was already on its way, a second at most per gap.
  while (inst->events->ReceiveFor(std::chrono::seconds(1))) {
  }
}

// Registers a scan without running anything. All checks come before the instance is made, so a
// refused request leaves no entry and uses up no id.
base::Result<std::string> ScanManager::Create(const ::services::ScanCreateRequest* request,
                                              ::services::ScanAction action) {
  if (request == nullptr) return base::Error::New("invalid request");
  const auto type = request->type();
  TAVRO_RETURN_IF_ERROR(CheckScanType(type));
  const int n = request->location_size();
  // Quick and Full choose their own targets, while Custom needs at least one: Full with "/home" is
  // refused, and so is Custom with none.
  if ((type == ::services::Quick || type == ::services::Full) && n > 0) {
    return base::Error::New("scan type does not take locations");
  }
  if (type == ::services::Custom && n == 0) return base::Error::New("no locations");
  TAVRO_RETURN_IF_ERROR(CheckScanLocations(request->location(), /*must_exist=*/true));
  auto inst = std::make_shared<Instance>();
  inst->ctx = base::Context::WithCancel(base::Context());
  inst->id = NextScanId();
  inst->action = action;
  inst->type = type;
  if (request->has_opts()) inst->options = request->opts();
  inst->locations.assign(request->location().begin(), request->location().end());
  inst->meta.insert(request->meta().begin(), request->meta().end());
  inst->timestamp = clock_->Now();
  // Locked only now, because the checks above touch the file system and would hold up every other
  // operation.
  std::lock_guard<std::mutex> lock(mu_);
  scans_[inst->id] = inst;
  return inst->id;
}

// Holds the lock throughout, so of two starts for one id the second finds the scan running and is
// refused. When the plugin is missing or fails, the state stays created and the start can be tried
// again.
base::Result<ScanEventLoop> ScanManager::Start(const std::string& id, services::CoreServices* core) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end()) return ErrScanNotFound();
  auto inst = it->second;
  if (inst->state != ScanState::kCreated) return ErrScanStarted();
  services::ScanPlugin* plugin = core != nullptr ? core->Scan() : nullptr;
  if (plugin == nullptr) return base::Error::New("scan plugin not available");
  std::string def_version = "0";
  if (core->Settings() != nullptr) def_version = core->Settings()->DefVersion().version;
  // Shared with the plugin, which gets it below; the loop builds the final record from it.
  auto report = std::make_shared<services::ScanRecordBuilder>(id, def_version, clock_);
  report->SetInfo(inst->type, inst->action, inst->options ? &*inst->options : nullptr, inst->locations);
  report->SetMeta(inst->meta);
  inst->report = report;
  auto ch = plugin->Scan(&inst->ctx, inst->type, inst->action, inst->options ? &*inst->options : nullptr,
                         inst->locations, report);
  if (!ch.ok()) return ch.error();
  inst->events = *ch;
  Transition(*inst, ScanState::kRunning);
  return MakeLoop(inst);
}

// The caller holds the manager's lock. The mailbox is made here and not when the loop first runs,
// so a pause or stop that arrives in between is kept for it.
ScanEventLoop ScanManager::MakeLoop(const std::shared_ptr<Instance>& inst) {
  auto box = std::make_shared<Mailbox>();
  inst->box = box;
  return [this, inst, box](services::CoreServices* core, ScanEventStream& stream) {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      ++active_loops_;
    }
    base::Error err = RunLoop(inst, box, core, stream);
    // The notice is given under the lock, so the destructor cannot return and destroy the
    // condition variable while it is still in use here.
    std::lock_guard<std::mutex> lock(stop_mu_);
    if (--active_loops_ == 0) stop_cv_.notify_all();
    return err;
  };
}

// Each round looks for a notice, then for a caller that has gone, then for an event. Taking
// notices first lets a pause through even when events come without a gap.
base::Error ScanManager::RunLoop(const std::shared_ptr<Instance>& inst, const std::shared_ptr<Mailbox>& box,
                                 services::CoreServices* core, ScanEventStream& stream) {
  const std::string& sid = inst->id;
  std::vector<RemediationAction> actions;
  ::services::ScheduledScansOptions sso;
  if (core != nullptr && core->Settings() != nullptr) sso = core->Settings()->GetScheduledScansOptions();
  services::SecurityContext sc;
  if (core != nullptr && core->Acl() != nullptr) sc = core->Acl()->FromContext(stream.Context());
  // Applies only when the caller does not pass the ScanReportActions check and the scan is not the
  // scheduler's. Decided up front because the scan has left the map by the time remediation runs,
  // and the lookup would then answer false.
  const bool auto_remediate = !sc.Assert({services::ScanReportActions}).ok() && !IsScheduledScan(sid);
  const bool waits_when_paused = inst->HasScheduledKey();
  const base::Context& caller_done = stream.Context().Done();

  // Ends the scan when its caller cannot be served. The mailbox is closed first, so the stop
  // notice from Delete is dropped. The record is built only for the elapsed time and is not saved.
  auto fail_send = [&](const base::Error& err) {
    box->Close();
    (void)Delete(sid);
    auto rec = inst->report->Build();
    logger_.Error("scan failed", {{"sid", sid}, err, {"elapsed", rec->duration.count()}});
    return err;
  };

  for (;;) {
    if (auto notice = box->Take()) {
      if (*notice == ScanState::kSuspended) {
        if (!waits_when_paused) {
          // A foreground pause ends this caller's stream; a resume starts a
          // new loop on the events still to come.
          box->Close();
          return base::Error();
        }
        logger_.Debug("suspended event received", {{"sid", sid}});
        // A paused scheduled scan waits here with its stream open and sends nothing until a notice
        // comes or the caller leaves.
        for (;;) {
          if (caller_done.Cancelled()) return fail_send(stream.Context().Err());
          auto next = box->Take();
          if (!next) {
            // Waits on the caller's cancellation instead of sleeping, so a caller that leaves ends
            // the wait early.
            caller_done.WaitFor(std::chrono::milliseconds(1));
            continue;
          }
          if (*next == ScanState::kStopped) {
            box->Close();
            logger_.Debug("scan complete (stopped)", {{"sid", sid}, {"from", "suspended"}});
            return base::Error();
          }
          logger_.Debug("resumed event received", {{"sid", sid}, {"state", static_cast<int>(*next)}});
          break;
        }
      }
      // A stop notice needs no action here: the stop also cancels the scan, so the channel runs
      // dry and End below finds the scan gone.
      continue;
    }
    if (caller_done.Cancelled()) {
      // The caller went away while no event came: end the scan as a failed
      // send would, so its workers are freed at once.
      return fail_send(stream.Context().Err().ok() ? base::Error::New("caller went away")
                                                   : stream.Context().Err());
    }
    // The short wait bounds how long a notice can go unseen while the scan is quiet.
    auto ev = inst->events->ReceiveFor(std::chrono::milliseconds(1));
    if (ev) {
      if (auto_remediate && !ev->threat().empty()) actions.push_back(RemediationAction{ev->id(), sso.primaryaction()});
      base::Error err = stream.Send(*ev);
      if (!err.ok()) return fail_send(err);
      continue;
    }
    // No event within the wait may just mean a slow scan; only a drained channel is the end.
    if (!inst->events->Drained()) continue;

    // The end of the scan. Late notices are of no use any more.
    box->Close();
    auto rec = inst->report->Build();
    // A foreground scan paused at its end keeps its record for the loop of
    // its resume; a scheduled one has no other loop, so it completes here.
    const Ended ended = End(sid, /*keep_paused=*/!waits_when_paused);
    // Someone else removed the scan first, by a stop, the collector or the destructor. Such a scan
    // is neither remediated nor saved.
    if (ended == Ended::kGone) {
      logger_.Debug("scan complete (stopped)", {{"sid", sid}, {"elapsed", rec->duration.count()}});
      return base::Error();
    }
    if (ended == Ended::kKeptPaused) return base::Error();
    int64_t files = rec->stats.count(::services::File) ? rec->stats.at(::services::File) : 0;
    int64_t procs = rec->stats.count(::services::Process) ? rec->stats.at(::services::Process) : 0;
    logger_.Debug("scan complete",
                  {{"sid", sid}, {"elapsed", rec->duration.count()}, {"files", files}, {"procs", procs}});
    if (auto_remediate && !actions.empty() && remediate_) {
      std::vector<RemediationAction> second;
      // Only failures go to the second round: if events a and b get the primary action and b
      // fails, b alone gets the secondary one. A second failure is logged and does not keep the
      // record from being saved.
      for (const auto& r : remediate_(sc, core, sid, actions, rec)) {
        if (r.success) continue;
        logger_.Info("primary remediation failed", {log::Field("eventId", r.event_id), log::Field("reason", r.reason)});
        second.push_back(RemediationAction{r.event_id, sso.secondaryaction()});
      }
      if (!second.empty()) {
        for (const auto& r : remediate_(sc, core, sid, second, rec)) {
          if (!r.success) logger_.Warn("secondary remediation failed", {log::Field("eventId", r.event_id), log::Field("reason", r.reason)});
        }
      }
    }
    // A scan that ran to its end still returns an error if its record cannot be stored.
    if (core == nullptr || core->ScanHistory() == nullptr) return base::Error::New("scan history not available");
    return core->ScanHistory()->Save(*rec);
  }
}

// Changes the state and tells the loop; the scan's context stays alive and the plugin is not
// called. The loop then returns for a foreground scan or waits for a scheduled one.
base::Error ScanManager::Suspend(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end()) return ErrScanNotFound();
  auto& inst = *it->second;
  // A second pause is refused before the timestamp is touched, so repeating it does not extend the
  // allowed suspension.
  if (inst.state != ScanState::kRunning) return ErrScanNotRunning();
  Transition(inst, ScanState::kSuspended);
  if (inst.HasScheduledKey()) {
    logger_.Debug("scheduled scan, sending suspend notification", {{"sid", id}});
  } else {
    logger_.Debug("foreground scan, suspending handler", {{"sid", id}});
  }
  if (inst.box) inst.box->Post(ScanState::kSuspended);
  return base::Error();
}

base::Result<std::optional<ScanEventLoop>> ScanManager::Resume(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end()) return ErrScanNotFound();
  auto inst = it->second;
  if (inst->state != ScanState::kSuspended) return ErrScanNotPaused();
  Transition(*inst, ScanState::kRunning);
  // The waiting loop of a scheduled scan is woken through its mailbox. A foreground scan has lost
  // its stream, so it needs a new loop on the new caller's one.
  if (inst->HasScheduledKey()) {
    logger_.Debug("scheduled scan, sending resumed notification", {{"sid", id}});
    if (inst->box) inst->box->Post(ScanState::kRunning);
    return std::optional<ScanEventLoop>();
  }
  logger_.Debug("foreground scan, resuming handler", {{"sid", id}});
  return std::optional<ScanEventLoop>(MakeLoop(inst));
}

base::Error ScanManager::Delete(const std::string& id) {
  (void)End(id, /*keep_paused=*/false);
  return base::Error();
}

// The lookup and the removal share one lock, so when several callers end the same scan, one gets
// kEnded and the rest kGone.
ScanManager::Ended ScanManager::End(const std::string& id, bool keep_paused) {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scans_.find(id);
    if (it == scans_.end()) return Ended::kGone;
    inst = it->second;
    // Kept because Transition overwrites the state, and the early return below depends on the old
    // one.
    const ScanState was = inst->state;
    if (keep_paused && was == ScanState::kSuspended) return Ended::kKeptPaused;
    if (was == ScanState::kSuspended && inst->HasScheduledKey()) {
      logger_.Debug("suspended scheduled scan, sending stopped notification", {{"sid", id}});
    }
    if ((was == ScanState::kSuspended || was == ScanState::kRunning) && inst->box) {
      inst->box->Post(ScanState::kStopped);
    }
    Transition(*inst, ScanState::kStopped);
    scans_.erase(it);
    // A scan that was only created has no producer to cancel and no events to drain.
    if (was != ScanState::kSuspended && was != ScanState::kRunning) return Ended::kEnded;
  }
  CancelAndDrain(inst);
  return Ended::kEnded;
}

std::pair<ScanState, bool> ScanManager::State(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end()) return {ScanState::kStopped, false};
  return {it->second->state, true};
}

bool ScanManager::IsScheduledScan(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end()) return false;
  auto m = it->second->meta.find(kScheduledScanKey);
  return m != it->second->meta.end() && m->second == "true";
}

size_t ScanManager::LiveScans() {
  std::lock_guard<std::mutex> lock(mu_);
  return scans_.size();
}

void ScanManager::CollectSuspended() {
  std::vector<std::shared_ptr<Instance>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With 180 s and a clock at 1000 s the cutoff is 820 s: a scan stamped 820 stays and one
    // stamped 819 goes.
    const base::Time cutoff = clock_->Now().Add(-max_suspend_);
    for (auto it = scans_.begin(); it != scans_.end();) {
      auto& inst = it->second;
      if (inst->timestamp >= cutoff) {
        ++it;
        continue;
      }
      if (inst->state == ScanState::kSuspended) {
        logger_.Info("suspended too long, canceling", {{"sid", inst->id}, {"ts", inst->timestamp}});
        if (inst->box) inst->box->Post(ScanState::kStopped);
        // Copied before the erase, because inst refers to the map entry that the erase destroys.
        gone.push_back(inst);
        it = scans_.erase(it);
      } else if (inst->state == ScanState::kCreated) {
        // Created and never started: nothing runs and nobody will come back
        // for it, but it would hold its entry for the life of the process.
        logger_.Info("never started, removing", {{"sid", inst->id}, {"ts", inst->timestamp}});
        gone.push_back(inst);
        it = scans_.erase(it);
      } else {
        // A running scan has no age limit.
        ++it;
      }
    }
  }
  // Drained after the lock is released, so a slow producer does not hold up calls for other scans.
  for (auto& inst : gone) CancelAndDrain(inst);
}

}  // namespace tavro::agent
