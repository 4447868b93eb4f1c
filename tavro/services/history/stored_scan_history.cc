/*
 * Scan records go in and out of one storage area here: calls for a single record go straight to
 * the store under the scan's id, while List, Ids and Prune leave the walk to HistoryArea and
 * supply only the record type, the visitor or the expiry test.
 */
#include "tavro/services/history/stored_scan_history.h"

namespace tavro::services {

const base::Error& ErrScanNotFound() {
  // One static value serves the whole process, since callers recognise it with Is, which tells
  // errors of equal text apart.
  static const base::Error kErr = base::Error::New("scan not found");
  return kErr;
}

StoredScanHistory::StoredScanHistory(storage::Storage* store, log::Logger logger, base::Clock* clock)
    : area_(store, storage::StoreType::kScnhst, std::move(logger), clock) {}

base::Error StoredScanHistory::Save(const ScanRecord& record) {
  return area_.store()->Save(area_.area(), record.id, record);
}

base::Error StoredScanHistory::List(const ScanRecordVisitor& visit) {
  return area_.List<ScanRecord>([&](const std::string&, ScanRecord& record) {
    // The record is moved into a shared pointer, so a visitor may keep it after the walk.
    return visit(std::make_shared<ScanRecord>(std::move(record)));
  });
}

base::Error StoredScanHistory::Ids(const HistoryIdVisitor& visit) { return area_.Ids(visit); }

base::Result<ScanRecordPtr> StoredScanHistory::Get(const std::string& id) {
  auto record = std::make_shared<ScanRecord>();
  auto found = area_.store()->Get(area_.area(), id, *record);
  if (!found.ok()) return found.error();
  // A read that succeeded but found nothing gets its own error, apart from store failures.
  if (!*found) return ErrScanNotFound();
  return record;
}

base::Error StoredScanHistory::Delete(const std::string& id) { return area_.store()->Delete(area_.area(), id); }

base::Result<int> StoredScanHistory::Prune(std::chrono::nanoseconds max_age) {
  // Age counts from the start of the scan.
  const base::Time deadline = area_.Deadline(max_age);
  // The comparison is strict: with a max_age of 24h, a scan started exactly 24h ago is kept.
  return area_.Prune<ScanRecord>("located expired scan reports",
                                 [&](const ScanRecord& r) { return r.start < deadline; });
}

base::Result<std::unique_ptr<ScanHistory>> NewScanHistory(storage::Storage* store, log::Logger logger,
                                                          base::Clock* clock) {
  return std::unique_ptr<ScanHistory>(std::make_unique<StoredScanHistory>(store, std::move(logger), clock));
}

}  // namespace tavro::services
