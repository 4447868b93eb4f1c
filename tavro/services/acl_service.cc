/*
 * Tests a 64-bit number for membership in Permission, checking its range before narrowing it to
 * int.
 */
#include "tavro/services/acl_service.h"

#include <limits>

namespace tavro::services {

bool IsPermission(int64_t value) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
  return Permission_IsValid(static_cast<int>(value));
}

}  // namespace tavro::services
