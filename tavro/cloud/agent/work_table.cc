/*
 * Starts from an empty table and has the lifecycle, identity and policy groups each register their
 * works in it.
 */
#include "tavro/cloud/agent/work_table.h"

#include "tavro/cloud/work/identity/identity_work.h"
#include "tavro/cloud/work/policy/policy_work.h"

namespace tavro::cloud {

WorkTable DefaultWorkTable(const LifecycleOptions& lifecycle) {
  WorkTable table;
  RegisterLifecycleWork(table, lifecycle);
  RegisterIdentityWork(table);
  RegisterPolicyWork(table);
  return table;
}

}  // namespace tavro::cloud
