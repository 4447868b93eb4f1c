// services.ScanHistory: the stored scan reports, one per scan, keyed by scan
// id. The scan manager saves a report when its scan ends, remediation saves
// it again, clients list, read and delete reports, and a pruning task
// removes old ones.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "tavro/services/history/scan_record.h"

namespace tavro::services {

// "scan not found": Get of an id without a report.
const base::Error& ErrScanNotFound();

// Visits one stored id; true stops the walk, which then returns EOE().
using HistoryIdVisitor = std::function<bool(const std::string& id)>;
// Visits one report; an error stops the walk and is returned.
using ScanRecordVisitor = std::function<base::Error(const ScanRecordPtr& record)>;

class ScanHistory {
 public:
  virtual ~ScanHistory() = default;

  // Nothing to release: the store belongs to the container.
  virtual void Close() = 0;
  // Writes the whole record under its id, replacing an earlier one.
  virtual base::Error Save(const ScanRecord& record) = 0;
  // Every report that can be read, in ascending order of id. A report that
  // cannot be read is skipped (and logged once); an error of `visit` ends
  // the walk and is returned.
  virtual base::Error List(const ScanRecordVisitor& visit) = 0;
  // Every stored id in ascending order, without reading the reports.
  virtual base::Error Ids(const HistoryIdVisitor& visit) = 0;
  // The report, ErrScanNotFound() when there is none, or the store's error.
  virtual base::Result<ScanRecordPtr> Get(const std::string& id) = 0;
  // Removing an absent report is not an error.
  virtual base::Error Delete(const std::string& id) = 0;
  // Deletes every report that started strictly before now - `max_age` and
  // returns how many were found expired.
  virtual base::Result<int> Prune(std::chrono::nanoseconds max_age) = 0;
};

}  // namespace tavro::services
