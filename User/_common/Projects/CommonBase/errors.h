// Conversions between the error spaces of the support layer: IOKit return
// codes and framework status values into errno values.
#pragma once

#include <cstdint>

namespace qx::common {

// 0 -> 0; no memory or resources -> ENOMEM; not privileged or exclusive
// access -> EACCES; bad argument -> EINVAL; anything else -> EOPNOTSUPP.
int Int_kern_return_tToErrno(int32_t code);
// Framework status values (memory, network-transport and the 100000 range)
// into errno values; values outside those ranges pass unchanged.
int Int_OSStatusToErrno(int32_t status);

}  // namespace qx::common
