/*
 * Keeps three records, the current, last and next scheduled scan, and serves copies of them.
 * Broadcaster events reach the loop thread, where Handle filters them and moves an instance from
 * start through progress to its stop. The next instance is asked of the scheduler again after each
 * start and stop and whenever OnScanChanged is called. Events the loop wants to send go through a
 * counter to the publisher thread, since a loop waiting in Submit could not take the event it is
 * waiting for. Close stops the loop, then the listener, then the publisher, in that order.
 */
#include "tavro/agent/scheduled_scan_tracker.h"

#include <charconv>

namespace tavro::agent {
namespace {

using ::services::ActivityEvent;
using ::services::ScheduledScanInfo;

// The next instance is looked for this far ahead of now, so that a scan
// starting this very minute is not shown as the next one.
constexpr std::chrono::seconds kNextLead{60};

}  // namespace

// Starts no thread and registers nothing, so a tracker that is never started still answers GetInfo
// and OnScanChanged.
ScheduledScanTracker::ScheduledScanTracker(scheduler::Scheduler* scheduler,
                                           services::ActivityBroadcaster* broadcaster, const log::Logger& logger,
                                           base::Clock* clock)
    : scheduler_(scheduler),
      broadcaster_(broadcaster),
      logger_(logger),
      clock_(clock != nullptr ? clock : &base::Clock::System()) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined before the members go.
ScheduledScanTracker::~ScheduledScanTracker() { Close(); }

void ScheduledScanTracker::Start() {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  // A closed tracker can't be started again: done_ stays cancelled and both threads would end at
  // once.
  if (started_ || closed_) return;
  logger_.Debug("scheduled scan tracker starting");
  started_ = true;
  // Registered before the threads run, so the tracker's own first schedule-change event finds its
  // listener in place.
  if (broadcaster_ != nullptr) broadcaster_->Register(&listener_);
  publisher_ = std::thread([this] { PublisherLoop(); });
  loop_ = std::thread([this] { Loop(); });
}

void ScheduledScanTracker::Close() {
  // Held through the joins, so a second caller of Close returns after the first has finished the
  // shutdown. Neither thread takes this mutex.
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  if (closed_) return;
  closed_ = true;
  logger_.Debug("scheduled scan tracker stopping");
  if (!started_) return;
  // Wakes the loop out of Receive and gives up a Submit the publisher may be waiting in, without
  // which the joins below could hang.
  done_.Cancel();
  if (loop_.joinable()) loop_.join();
  // Unregistering abandons a delivery to this listener that is still
  // waiting, so it returns although nobody takes events any more.
  if (broadcaster_ != nullptr) broadcaster_->Unregister(&listener_);
  {
    // Set under pub_mu_, so the publisher can't miss it between testing its condition and going to
    // sleep.
    std::lock_guard<std::mutex> pl(pub_mu_);
    pub_stop_ = true;
  }
  pub_cv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
}

ScheduledScanInfo ScheduledScanTracker::GetInfo() const {
  // One lock covers all three copies, so a scan passing from current to last is not seen in both
  // or in neither. A record that is absent leaves its field unset.
  std::shared_lock<std::shared_mutex> l(lock_);
  ScheduledScanInfo info;
  if (current_) *info.mutable_current() = *current_;
  if (last_) *info.mutable_last() = *last_;
  if (next_) *info.mutable_next() = *next_;
  return info;
}

void ScheduledScanTracker::OnScanChanged() {
  // Recomputed before the event goes out, so a listener that reacts to it by calling GetInfo finds
  // the new next instance.
  OnNext();
  Publish(ScheduleChangeEvent());
}

void ScheduledScanTracker::OnStateChanged(const std::string& scan_id, int state) {
  services::ActivityEventPtr ev;
  {
    // Shared is enough, as the records are only read: a pause or resume is announced but not
    // written into current_.
    std::shared_lock<std::shared_mutex> l(lock_);
    if (!current_ || !current_->has_scan() || current_->scan().id() != scan_id) return;
    ActivityEvent::Action action;
    if (state == 1) {
      action = ActivityEvent::Resumed;
    } else if (state == 2) {
      action = ActivityEvent::Paused;
    } else {
      return;
    }
    auto e = std::make_shared<ActivityEvent>();
    e->mutable_observer()->set_kind(ActivityEvent::SchScanOp);
    e->mutable_observer()->set_id(scan_id);
    e->set_action(action);
    e->set_outcome(ActivityEvent::Succeeded);
    e->set_completion(ActivityEvent::Notify);
    e->mutable_source()->set_kind(ActivityEvent::ScheduleScan);
    e->mutable_source()->set_id(::services::ScanType_Name(current_->id().type()));
    e->mutable_target()->set_kind(ActivityEvent::Report);
    e->mutable_target()->set_id(scan_id);
    e->set_at(clock_->Now().Unix());
    ev = std::move(e);
  }
  // Outside the lock: the loop takes the write lock while the broadcaster
  // waits for it to take this very event.
  Publish(std::move(ev));
}

void ScheduledScanTracker::Loop() {
  OnNext();
  QueueScheduleChange();
  for (;;) {
    std::optional<services::ActivityEventPtr> v = listener_.Receive(&done_);
    // An empty optional means done_ was cancelled; a null event ends the loop too.
    if (!v.has_value() || *v == nullptr) return;
    Handle(**v);
  }
}

void ScheduledScanTracker::PublisherLoop() {
  std::unique_lock<std::mutex> l(pub_mu_);
  for (;;) {
    pub_cv_.wait(l, [&] { return pub_stop_ || pending_changes_ > 0; });
    if (pub_stop_) return;
    // Changes queued while one is being published merge: three calls to QueueScheduleChange in
    // that time give one further event.
    pending_changes_ = 0;
    // Submit waits for the loop to take the event, and the loop may need pub_mu_ in
    // QueueScheduleChange. Keeping the mutex here would deadlock the two.
    l.unlock();
    Publish(ScheduleChangeEvent());
    l.lock();
  }
}

void ScheduledScanTracker::QueueScheduleChange() {
  {
    std::lock_guard<std::mutex> l(pub_mu_);
    ++pending_changes_;
  }
  pub_cv_.notify_all();
}

void ScheduledScanTracker::Publish(services::ActivityEventPtr ev) {
  if (broadcaster_ == nullptr || ev == nullptr) return;
  (void)broadcaster_->Submit(std::move(ev), &done_);
}

void ScheduledScanTracker::Handle(const ActivityEvent& ev) {
  if (!ev.has_observer() || ev.observer().kind() != ActivityEvent::SchScanOp) return;
  // Drops the tracker's own schedule-change events as well, which come back through its listener
  // and carry no source.
  if (!ev.has_source() || ev.source().kind() != ActivityEvent::ScheduleScan) return;
  ::services::ScanType type;
  if (!::services::ScanType_Parse(ev.source().id(), &type)) return;
  ::services::ScheduledScanId id;
  id.set_type(type);
  // The observer id holds the scheduled scan's name, while the target id holds the id of the
  // running scan.
  id.set_name(ev.observer().id());
  switch (ev.action()) {
    case ActivityEvent::Started:
      OnScanStart(id, ev.target().id());
      OnNext();
      break;
    case ActivityEvent::Scan:
      OnScanStop(ev.outcome());
      OnNext();
      // Queued rather than published, because this runs on the loop.
      if (ev.outcome() == ActivityEvent::Canceled) QueueScheduleChange();
      break;
    case ActivityEvent::Changed:
      OnProgress(ev.target().id(), ev.data());
      break;
    default:
      break;
  }
}

void ScheduledScanTracker::OnScanStart(const ::services::ScheduledScanId& id, const std::string& scan_id) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (current_) {
    current_->set_state(ScheduledScanInfo::Complete);
    current_->clear_status();
    // Moving from an optional leaves it engaged with a moved-from value, so current_ must be
    // assigned again before the lock is released.
    last_ = std::move(current_);
  }
  Instance cur;
  *cur.mutable_id() = id;
  cur.set_at(clock_->Now().Unix());
  cur.set_state(ScheduledScanInfo::Running);
  cur.mutable_scan()->set_id(scan_id);
  cur.mutable_status()->set_stage(ScheduledScanInfo::Initializing);
  cur.mutable_status()->set_progress(0);
  current_ = std::move(cur);
}

void ScheduledScanTracker::OnScanStop(ActivityEvent::Outcome outcome) {
  std::unique_lock<std::shared_mutex> l(lock_);
  // Only a scan that succeeded becomes the last one; the stop ends
  // whatever instance is current.
  if (outcome == ActivityEvent::Succeeded && current_) {
    current_->set_state(ScheduledScanInfo::Complete);
    current_->clear_status();
    last_ = std::move(current_);
  }
  current_.reset();
}

void ScheduledScanTracker::OnProgress(const std::string& scan_id,
                                      const google::protobuf::Map<std::string, std::string>& data) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (!current_ || current_->scan().id() != scan_id) return;
  // Both values start from their defaults on each event, so a missing key resets its field instead
  // of keeping the earlier value.
  ScheduledScanInfo::Stage stage = ScheduledScanInfo::Initializing;
  if (auto it = data.find("scanStage"); it != data.end()) {
    if (!ScheduledScanInfo::Stage_Parse(it->second, &stage)) stage = ScheduledScanInfo::Initializing;
  }
  int32_t progress = 0;
  if (auto it = data.find("scanProgress"); it != data.end()) {
    const std::string& s = it->second;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), progress);
    // The whole text must be a number: "12x" parses as 12 but stops at the x, so it counts as 0,
    // as does a value too large for int32_t.
    if (ec != std::errc() || p != s.data() + s.size()) progress = 0;
  }
  current_->mutable_status()->set_stage(stage);
  current_->mutable_status()->set_progress(progress);
}

void ScheduledScanTracker::OnNext() {
  std::pair<std::optional<::services::ScheduledScanId>, int64_t> n{std::nullopt, 0};
  if (scheduler_ != nullptr) {
    // Asked before lock_ is taken, so readers don't wait on the scheduler. With now at 1000 the
    // search starts from 1060.
    n = scheduler_->NextScanInstance(clock_->Now().Add(kNextLead));
  }
  std::unique_lock<std::shared_mutex> l(lock_);
  logger_.Debug("on next scan", {{"next", n.first.has_value()}, {"at", n.first.has_value() ? n.second : 0}});
  if (!n.first.has_value()) {
    next_.reset();
    return;
  }
  Instance next;
  *next.mutable_id() = *n.first;
  next.set_at(n.second);
  next.set_state(ScheduledScanInfo::Pending);
  next_ = std::move(next);
}

// Takes lock_ itself, so it must not be called by a thread that already holds it.
services::ActivityEventPtr ScheduledScanTracker::ScheduleChangeEvent() const {
  std::shared_lock<std::shared_mutex> l(lock_);
  auto e = std::make_shared<ActivityEvent>();
  e->mutable_observer()->set_kind(ActivityEvent::SchScanOp);
  e->set_action(ActivityEvent::Changed);
  e->set_outcome(ActivityEvent::Succeeded);
  e->set_completion(ActivityEvent::Notify);
  e->mutable_target()->set_kind(ActivityEvent::Schedule);
  e->set_at(clock_->Now().Unix());
  return e;
}

}  // namespace tavro::agent
