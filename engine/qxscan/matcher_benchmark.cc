// Matching speed of the sample definitions over random data, read in the
// library's default chunk size, for the full-table and sparse automata.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/qxscan/definitions.h"
#include "engine/qxscan/instance.h"

namespace tavro::qxscan {
namespace {

void BM_Match(benchmark::State& state) {
  auto loaded = Definitions::Load(std::string(TAVRO_SOURCE_DIR) + "/engine/qxscan/testdata/defs");
  if (!loaded.defs) {
    state.SkipWithError(loaded.error.Text().c_str());
    return;
  }
  std::vector<std::string> patterns;
  for (const auto& s : loaded.defs->Signatures()) patterns.push_back(s.pattern);
  // A limit of 0 forces the sparse form, since even an empty automaton has its root node.
  Matcher m(patterns, state.range(0) ? Matcher::kDefaultDenseLimit : 0);
  std::string data(16 << 20, '\0');
  // The fixed seed gives both variants the same bytes, so their speeds can be compared.
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());
  for (auto _ : state) {
    // A fresh state makes each iteration a complete pass from the root: 16 MiB in 65536-byte
    // pieces, or 256 calls to Feed.
    Matcher::State st;
    size_t hits = 0;
    for (size_t i = 0; i < data.size(); i += kDefaultReadChunk)
      m.Feed(st, reinterpret_cast<const uint8_t*>(data.data() + i),
             std::min<size_t>(kDefaultReadChunk, data.size() - i), [&](int32_t, uint64_t) {
               ++hits;
               return true;
             });
    // Keeps the compiler from dropping the matching as unused work.
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Match)->Arg(1)->Arg(0)->ArgName("dense");

}  // namespace
}  // namespace tavro::qxscan

BENCHMARK_MAIN();
