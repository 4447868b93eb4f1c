/*
 * Compares scans of each type with one another through a full table of pairs, then tries a task
 * that is not a scan and a null pointer.
 */
#include "tavro/tasks/scan_task.h"

#include <gtest/gtest.h>

#include "tavro/tasks/testing_tasks.h"

namespace tavro::tasks {
namespace {

using testing::ProbeScanTask;
using testing::ProbeTask;

TEST(LesserPriorityScanTest, RanksCustomQuickFull) {
  // The value 9 is none of the three types, so a comparison with it on either side is true.
  ProbeScanTask quick(services::Quick, "q"), full(services::Full, "f"), custom(services::Custom, "c"),
      other(static_cast<services::ScanType>(9), "o");
  ProbeTask plain;
  const Task* row[] = {&quick, &full, &custom, &other};
  // a \ b: Quick, Full, Custom, other.
  const bool want[4][4] = {
      {false, false, true, true},
      {true, false, true, true},
      {false, false, false, true},
      {true, true, true, true},
  };
  // Row and column follow the order of the pointers above: want[0][1] is Quick against Full, ranks
  // 1 and 0, hence false.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(LesserPriorityScan(row[i], row[j]), want[i][j]) << i << "," << j;
  }
  EXPECT_TRUE(LesserPriorityScan(&plain, &quick));
  EXPECT_TRUE(LesserPriorityScan(&quick, nullptr));
}

}  // namespace
}  // namespace tavro::tasks
