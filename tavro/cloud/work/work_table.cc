/*
 * Fills one new table by letting each work family register its types in it, then hands the table
 * to the caller by value.
 */
#include "tavro/cloud/work/work_table.h"

#include "tavro/cloud/work/exclusions_work.h"
#include "tavro/cloud/work/identity_work.h"
#include "tavro/cloud/work/policy_work.h"
#include "tavro/cloud/work/quarantine_work.h"
#include "tavro/cloud/work/scan_work.h"
#include "tavro/cloud/work/update_work.h"

namespace tavro::cloud {

WorkTable DefaultWorkTable(const LifecycleOptions& lifecycle, bool gateway_tls) {
  WorkTable table;
  RegisterLifecycleWork(table, lifecycle);
  RegisterIdentityWork(table);
  RegisterPolicyWork(table);
  RegisterExclusionsWork(table);
  RegisterQuarantineWork(table);
  RegisterScanWork(table);
  // Only this family needs the TLS flag; while it is false, UPDATE_SOFTWARE is refused.
  RegisterUpdateWork(table, UpdateWorkOptions{gateway_tls});
  return table;
}

}  // namespace tavro::cloud
