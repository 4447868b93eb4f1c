// The compound-file reader on hostile input: bounded, cycle-safe, no crash.
// Each input is also read as the start of a sparse file (a hole of zeros up
// to an apparent size far past the bytes) and of a file that shrank after
// its size was taken: the reading stays bounded whatever the size says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/cfb_builder_test_util.h"
#include "core/platform/cfb_reader.h"

namespace {

using namespace tavro::platform;

void Check(ReaderAt& source) {
  testing::CountingReaderAt counted(source);
  auto reader = CfbReader::Open(counted);
  if (reader.ok()) {
    size_t visited = 0;
    (void)reader->Walk([&](const CfbEntry& e) {
      ++visited;
      (void)e.ClsidText();
      return true;
    });
    // Each entry is visited at most once.
    if (visited > reader->Entries().size()) __builtin_trap();
  }
  (void)CheckOleType(counted);
  // Two passes, each within the reader's read cap.
  if (counted.bytes() > 2 * (uint64_t{33} << 20)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesReaderAt plain(bytes);
  Check(plain);
  for (uint64_t apparent : {uint64_t{1} << 44, uint64_t{1} << 62, uint64_t{size / 2}}) {
    testing::SparseReaderAt sparse(bytes, apparent);
    Check(sparse);
  }
  return 0;
}
