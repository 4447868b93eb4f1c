// The stored state record is read back at every start: any bytes on disk.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "tavro/cloud/state_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  tavro::cloud::StateData s;
  s.config = tavro::cloud::DefaultConfig();
  // Whatever decoded (a bad member is skipped) must encode again.
  (void)tavro::cloud::DecodeStateRecord(j, &s);
  tavro::base::JsonWriter w;
  tavro::cloud::EncodeStateRecord(s, w);
  (void)w.Finish();
  return 0;
}
