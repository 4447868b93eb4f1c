#include "tavro/tasks/scan_task.h"

namespace tavro::tasks {
namespace {

// Higher ranks first; -1 for a type outside the three.
int Rank(const Task* t) {
  const auto* scan = dynamic_cast<const ScanTask*>(t);
  if (!scan) return -1;
  switch (scan->ScanId().type()) {
    case services::Custom:
      return 2;
    case services::Quick:
      return 1;
    case services::Full:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

bool LesserPriorityScan(const Task* a, const Task* b) {
  const int ra = Rank(a);
  const int rb = Rank(b);
  if (ra < 0 || rb < 0) return true;
  return ra < rb;
}

}  // namespace tavro::tasks
