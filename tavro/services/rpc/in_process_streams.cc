/*
 * Defines the error a full CollectingStream returns, built once on first use.
 */
#include "tavro/services/rpc/in_process_streams.h"

namespace tavro::services {

const base::Error& ErrStreamFull() {
  static const base::Error err = base::Error::New("stream full");
  return err;
}

}  // namespace tavro::services
