/*
 * Forwards quarantine operations to the store and reports the outcome of those that release or
 * delete entries to the activity broadcaster. A restore or removal runs the caller's steps first,
 * touches the store only if they all pass, and publishes one event whether it worked or not; a
 * prune publishes one event per item the store hands back. Copy, Get, Quarantine and Walk go
 * straight through without an event. The store is owned, while the broadcaster is a bare pointer
 * that must outlive the plugin.
 */
#include "tavro/services/plugins/quarantine_plugin_impl.h"

#include <utility>

namespace tavro::services {

namespace {

// Stops at the first failing step and returns its error; later steps do not run and earlier ones
// are not undone. An empty list counts as success.
base::Error RunSteps(const std::vector<QuarantineStep>& steps) {
  for (const QuarantineStep& step : steps) {
    if (base::Error err = step()) return err;
  }
  return base::Error();
}

}  // namespace

QuarantinePluginImpl::QuarantinePluginImpl(std::unique_ptr<quarantine::Service> store,
                                           ActivityBroadcaster* activity, log::Logger logger,
                                           base::Clock* clock)
    : store_(std::move(store)), activity_(activity), logger_(std::move(logger)),
      clock_(clock != nullptr ? clock : &base::Clock::System()) {}

QuarantinePluginImpl::~QuarantinePluginImpl() = default;

void QuarantinePluginImpl::Close() {
  store_->Close();
}

base::Error QuarantinePluginImpl::Copy(const std::string& id, const std::string& destination) {
  return store_->Copy(id, destination);
}

base::Result<quarantine::Entry> QuarantinePluginImpl::Get(const std::string& id) { return store_->Get(id); }

base::Error QuarantinePluginImpl::Prune(std::chrono::nanoseconds max_age, int* count) {
  // The store fills items even when it returns an error, so the events and the count come before
  // the return and the caller may get both a count and an error.
  std::vector<quarantine::PrunedItem> items;
  base::Error err = store_->Prune(max_age, &items);
  for (const quarantine::PrunedItem& item : items) {
    Publish(item.Id, ::services::QuarantineUpdateRequest_Action_Delete, item.Outcome);
  }
  // Counts attempts, not deletions: three items of which one has a false Outcome give 3.
  if (count != nullptr) *count = static_cast<int>(items.size());
  return err;
}

base::Result<std::string> QuarantinePluginImpl::Quarantine(const std::string& path,
                                                           const std::string& threat) {
  // No event here: the detection that caused it carries the entry id.
  return store_->Quarantine(path, threat);
}

base::Error QuarantinePluginImpl::Remove(const std::string& id,
                                         ::services::QuarantineUpdateRequest_Action action,
                                         const std::vector<QuarantineStep>& steps) {
  base::Error err = RunSteps(steps);
  // A failed step leaves the entry in the store, yet the event below is still published, as
  // failed.
  if (!err) err = store_->Remove(id);
  Publish(id, action, !err);
  return err;
}

base::Error QuarantinePluginImpl::Restore(const std::string& id, const std::string& destination,
                                          const std::vector<QuarantineStep>& steps) {
  base::Error err = RunSteps(steps);
  std::string target = destination;
  if (!err && target.empty()) {
    // The original path has to be read before the restore, since a successful restore drops the
    // entry. With a destination given there is no lookup, and an unknown id is then reported by
    // the store's own Restore.
    base::Result<quarantine::Entry> entry = store_->Get(id);
    if (entry.ok()) {
      target = entry->Path;
    } else {
      err = entry.error();
    }
  }
  if (!err) err = store_->Restore(id, target);
  Publish(id, ::services::QuarantineUpdateRequest_Action_Restore, !err);
  return err;
}

base::Error QuarantinePluginImpl::Walk(const quarantine::EntryCallback& visitor) {
  return store_->Walk(visitor);
}

void QuarantinePluginImpl::Publish(const std::string& id, ::services::QuarantineUpdateRequest_Action action,
                                   bool succeeded) {
  auto ev = std::make_shared<::services::ActivityEvent>();
  ev->mutable_observer()->set_kind(::services::ActivityEvent_ObserverKind_QuarantineOp);
  ev->set_action(::services::ActivityEvent_Action_Changed);
  ev->set_outcome(succeeded ? ::services::ActivityEvent_Outcome_Succeeded
                            : ::services::ActivityEvent_Outcome_Failed);
  ev->set_completion(::services::ActivityEvent_Completion_Notify);
  ev->mutable_source()->set_kind(::services::ActivityEvent_ObjectKind_Item);
  ev->mutable_source()->set_id(id);
  (*ev->mutable_data())["rem_act"] = ::services::QuarantineUpdateRequest_Action_Name(action);
  ev->set_at(clock_->Now().Unix());
  // The event has been moved away by this point, so the log line below uses id and not ev.
  if (!activity_->Submit(std::move(ev))) {
    // Only after the container's close began: nobody is left to tell.
    logger_.Debug("activity not published", {{"id", id}});
  }
}

base::Result<std::unique_ptr<QuarantinePlugin>> NewQuarantinePlugin(const quarantine::Config& config,
                                                                    ActivityBroadcaster* activity,
                                                                    const log::Service& logs,
                                                                    QuarantinePluginOptions options) {
  base::Result<log::Logger> store_logger = logs.ServiceLogger("quarsvc");
  // The order of the checks decides which error is seen: with neither a store logger nor a
  // broadcaster, the logger's error is returned. The broadcaster is checked before the store is
  // opened, so that failure leaves no store behind.
  if (!store_logger.ok()) return store_logger.error();
  if (activity == nullptr) return base::Error::New("must provide broadcaster");
  base::Result<std::unique_ptr<quarantine::Service>> store =
      quarantine::Service::New(config, *store_logger, std::move(options.store));
  if (!store.ok()) return store.error();
  base::Result<log::Logger> logger = logs.ServiceLogger("quarplugin");
  // On this return the opened store is still held by the local unique_ptr and is destroyed with
  // it.
  if (!logger.ok()) return logger.error();
  return std::unique_ptr<QuarantinePlugin>(
      new QuarantinePluginImpl(std::move(*store), activity, std::move(*logger), options.clock));
}

}  // namespace tavro::services
