// Fuzzes the readers of the two history records: the first byte picks a
// scan report or a detection, the rest is the stored text. Whatever reads
// without error must write, read back, and write again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "tavro/services/history/scan_record.h"
#include "tavro/services/schema/stored_json.h"
#include "tavro/storage/record.h"

namespace {

using namespace tavro;
namespace svc = tavro::services;

template <typename T>
bool Read(std::string_view text, T* out) {
  auto j = storage::ParseFirstJsonValue(text);
  if (!j.ok()) return false;
  return !storage::DecodeJson(*j, *out);
}

template <typename T>
std::string Write(const T& v) {
  base::JsonWriter w;
  storage::EncodeJson(v, w);
  std::string text = w.Finish();
  if (w.error()) std::abort();
  return text;
}

template <typename T>
void RoundTrip(std::string_view text) {
  T first{};
  if (!Read(text, &first)) return;
  const std::string once = Write(first);
  T second{};
  if (!Read(once, &second)) std::abort();
  if (Write(second) != once) std::abort();
  if constexpr (std::is_same_v<T, svc::ScanRecord>) {
    // The derived views must hold up on whatever was accepted.
    (void)second.Summary();
    second.PostRemediate();
    (void)second.HasRemediations();
    (void)second.OlderThan(std::chrono::hours(24), base::Time::FromUnix(1'700'000'000));
    (void)Write(*second.Clone());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    RoundTrip<svc::ScanRecord>(text);
  } else {
    RoundTrip<svc::ApEvent>(text);
  }
  return 0;
}
