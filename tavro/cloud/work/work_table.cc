#include "tavro/cloud/work/work_table.h"

#include "tavro/cloud/work/identity_work.h"

namespace tavro::cloud {

WorkTable DefaultWorkTable(const LifecycleOptions& lifecycle) {
  WorkTable table;
  RegisterLifecycleWork(table, lifecycle);
  RegisterIdentityWork(table);
  return table;
}

}  // namespace tavro::cloud
