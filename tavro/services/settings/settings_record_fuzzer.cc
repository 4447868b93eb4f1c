// Feeds arbitrary bytes to the readers of the settings store's records: the
// first byte picks the record ("settings", a path list, the file-name list,
// the extension list), the rest is its stored text. A reader must refuse or
// accept without crashing, and whatever it accepts must write again and
// read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/services/settings/exclusions.h"
#include "tavro/services/settings/settings_record.h"
#include "tavro/storage/record.h"

namespace {

using namespace tavro;  // NOLINT: storage and base names

template <typename T>
void RoundTrip(const nlohmann::json& j, const T& start) {
  T value = start;
  if (storage::DecodeJson(j, value)) return;
  base::JsonWriter w;
  storage::EncodeJson(value, w);
  const std::string text = w.Finish();
  if (w.error()) return;  // e.g. text that is not UTF-8 is never stored
  auto again = storage::ParseFirstJsonValue(text);
  if (!again.ok()) std::abort();
  T back = start;
  if (storage::DecodeJson(*again, back)) std::abort();
  base::JsonWriter w2;
  storage::EncodeJson(back, w2);
  if (w2.Finish() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto j = storage::ParseFirstJsonValue(text);
  if (!j.ok()) return 0;
  switch (data[0] % 4) {
    case 0:
      RoundTrip(*j, tavro::services::SettingsRecord::Defaults());
      break;
    case 1:
      RoundTrip(*j, std::map<std::string, tavro::services::ExcludedPathInfo>());
      break;
    case 2:
      RoundTrip(*j, std::map<std::string, bool>());
      break;
    default:
      RoundTrip(*j, tavro::services::BuiltInExcludedExt());
      break;
  }
  return 0;
}
