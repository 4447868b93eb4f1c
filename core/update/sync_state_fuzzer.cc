// The .sync reader and the update.txt reader over arbitrary bytes: an error
// or a state naming "dba" and "dbb", never a crash; an accepted state
// survives a write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/sync_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavro::update::SyncState state;
  if (!tavro::update::DecodeSyncState(text, &state)) {
    if (state.current == state.next) abort();
    tavro::update::SyncState again;
    if (tavro::update::DecodeSyncState(tavro::update::EncodeSyncState(state), &again)) abort();
    if (again.current != state.current || again.next != state.next) abort();
  }
  (void)tavro::update::ParseDefState(text);
  return 0;
}
