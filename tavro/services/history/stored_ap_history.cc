/*
 * Keeps detection events in one area of the record store, each under its own id, so saving an id
 * again replaces the earlier event. Listing and pruning walk the area and decode its records,
 * while saving, reading and deleting one event go straight to the store.
 */
#include "tavro/services/history/stored_ap_history.h"

#include "tavro/services/schema/stored_json.h"

namespace tavro::services {

const base::Error& ErrApEventNotFound() {
  static const base::Error kErr = base::Error::New("ap event not found");
  return kErr;
}

StoredApHistory::StoredApHistory(storage::Storage* store, log::Logger logger, base::Clock* clock)
    : area_(store, storage::StoreType::kAphst, std::move(logger), clock) {}

base::Error StoredApHistory::Save(const ApEvent& event) { return area_.store()->Save(area_.area(), event.id(), event); }

base::Error StoredApHistory::List(const ApEventVisitor& visit) {
  return area_.List<ApEvent>([&](const std::string&, ApEvent& event) { return visit(event); });
}

base::Error StoredApHistory::Ids(const HistoryIdVisitor& visit) { return area_.Ids(visit); }

base::Result<ApEvent> StoredApHistory::Get(const std::string& id) {
  ApEvent event;
  auto found = area_.store()->Get(area_.area(), id, event);
  // A failing store and an absent id are kept apart: the first passes on the store's error, the
  // second gives the shared not-found error.
  if (!found.ok()) return found.error();
  if (!*found) return ErrApEventNotFound();
  return event;
}

base::Error StoredApHistory::Delete(const std::string& id) { return area_.store()->Delete(area_.area(), id); }

base::Result<int> StoredApHistory::Prune(std::chrono::nanoseconds max_age) {
  const base::Time deadline = area_.Deadline(max_age);
  // Compared in whole seconds: a hostile "at" near the end of the int64
  // range must not overflow on its way to a time value.
  return area_.Prune<ApEvent>("located expired ap events", [&](const ApEvent& e) {
    // With a deadline of 100.5 s an event at 100 has expired; with a deadline of exactly 100 s it
    // is kept.
    return e.at() < deadline.Unix() || (e.at() == deadline.Unix() && deadline.Nanos() > 0);
  });
}

base::Result<std::unique_ptr<ApHistory>> NewApHistory(storage::Storage* store, log::Logger logger,
                                                      base::Clock* clock) {
  return std::unique_ptr<ApHistory>(std::make_unique<StoredApHistory>(store, std::move(logger), clock));
}

}  // namespace tavro::services
