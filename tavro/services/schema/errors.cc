/*
 * Keeps each fixed error in a function-local static, built on the first call and returned by
 * reference, so callers compare against one shared value. A new error made from the same text does
 * not match it.
 */
#include "tavro/services/schema/errors.h"

namespace tavro::services {

const base::Error& ErrAccessDenied() {
  static const base::Error err = base::Error::New("access denied");
  return err;
}

const base::Error& EOE() {
  static const base::Error err = base::Error::New("end of enumeration");
  return err;
}

const base::Error& ErrNoScan() {
  static const base::Error err = base::Error::New("scanning not initialized");
  return err;
}

const base::Error& ErrNoAp() {
  static const base::Error err = base::Error::New("kernel extension not available, check privileges");
  return err;
}

const base::Error& ErrInvalidFormat() {
  static const base::Error err = base::Error::New("invalid format");
  return err;
}

}  // namespace tavro::services
