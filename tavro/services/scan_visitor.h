// services.ScanVisitor: the observer of one scan. The scan plugin calls it
// from the scan's own worker, one call at a time: OnStart once before the
// first object, OnThreat for every event that is not clean (before that
// event is delivered on the scan's channel), and at the end OnEnd, then
// OnSummary, then the channel closes. A consumer that reads the channel
// until it closes therefore sees a visitor that has had every call.
#pragma once

#include <cstdint>
#include <map>

#include "tavro/services/schema/schema.h"

namespace tavro::services {

// Objects reported per object type.
using ObjectCounts = std::map<ObjectType, int64_t>;

class ScanVisitor {
 public:
  virtual ~ScanVisitor() = default;

  virtual void OnEnd() = 0;
  virtual void OnStart() = 0;
  virtual void OnSummary(const ObjectCounts& stats) = 0;
  virtual void OnThreat(const ScanEvent& event) = 0;
};

// Ignores every call: for scans nobody keeps a record of (the one-file
// scans of disinfection).
class NullScanVisitor final : public ScanVisitor {
 public:
  void OnEnd() override {}
  void OnStart() override {}
  void OnSummary(const ObjectCounts&) override {}
  void OnThreat(const ScanEvent&) override {}
};

}  // namespace tavro::services
