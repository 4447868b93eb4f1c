// Feeds arbitrary bytes to the saved-cache reader, once as they come and
// once with a valid checksum put in place (the checksum stops nearly every
// random input at the door). It must return an error or a record, never
// crash; a record it accepts is written back to the same bytes and its keys
// load into a filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro/services/cache/clean_cache_record.h"
#include "tavro/services/cache/inverse_bloom_filter.h"

using namespace tavro::services;

namespace {

void Check(std::string_view in) {
  auto r = DecodeCacheRecord(in);
  if (!r.ok()) return;
  CacheRecordWriter w(r->header);
  InverseBloomFilter f(1024);
  for (uint64_t i = 0; i < r->count; ++i) {
    w.Add(r->Key(i));
    f.Add(r->Key(i));
  }
  if (w.Finish() != in) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  Check(in);
  if (in.size() >= 8) {
    const uint64_t sum = CacheRecordChecksum(std::string_view(in).substr(0, in.size() - 8));
    for (int i = 0; i < 8; ++i) in[in.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
    Check(in);
  }
  return 0;
}
