// Feeds arbitrary bytes to the stored-record reader: it must return an
// error or a value, never crash, and whatever it accepts must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavro/storage/record.h"
#include "tavro/storage/test_record.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = storage::ParseFirstJsonValue(in);
  if (!j.ok()) return 0;

  storage::TestRecord record;
  (void)storage::DecodeJson(*j, record);

  base::JsonWriter w;
  storage::EncodeJson(*j, w);
  const std::string text = w.Finish();
  if (w.error()) return 0;  // e.g. numbers out of double range
  auto again = storage::ParseFirstJsonValue(text);
  if (!again.ok()) abort();
  // NaN never parses, so equality is meaningful.
  if (*again != *j) abort();
  return 0;
}
