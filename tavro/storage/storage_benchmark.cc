/*
 * Times the file store at saving and loading one record of 1000 entries and at listing 10000 small
 * ones, with and without reading them. Each benchmark builds its own store in a temporary folder
 * and fills it before the timed loop, so the setup is not measured. A failed call or a wrong count
 * marks the run as an error instead of giving a misleading time.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "tavro/storage/fs_storage.h"
#include "tavro/storage/test_record.h"

namespace tavro::storage {
namespace {

class TempStore {
 public:
  TempStore() { store_ = std::move(NewFsStorage(dir_.Path("store"), log::Logger())).value(); }
  FsStorage& store() { return *store_; }

 private:
  // Declared before store_, so it is destroyed after it: the folder outlives the store that works
  // in it.
  base::testing::TempDir dir_{"tavro-bench"};
  std::unique_ptr<FsStorage> store_;
};

TestRecord BigRecord() {
  TestRecord r;
  r.name = "scan report";
  r.count = 1000;
  for (int i = 0; i < 1000; ++i) {
    // Sizes run from 0 to 999 * 4096 = 4091904, and every seventh entry from 0 to 994 is marked
    // infected, 143 in all.
    r.entries.push_back({"/Users/someone/Library/Caches/file-" + std::to_string(i) + ".bin", i * 4096, i % 7 == 0});
  }
  return r;
}

// `n` small records "task-0", "task-1", ...; false when one cannot be saved.
bool SaveTasks(TempStore& t, int n) {
  TestRecord small;
  small.name = "task";
  for (int i = 0; i < n; ++i) {
    if (t.store().Save(StoreType::kTskhst, "task-" + std::to_string(i), small)) return false;
  }
  return true;
}

void BM_SaveRecord1000Entries(benchmark::State& state) {
  TempStore t;
  const TestRecord r = BigRecord();
  for (auto _ : state) {
    // The key stays the same, so passes after the first measure replacing a record.
    if (t.store().Save(StoreType::kScnhst, "report", r)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveRecord1000Entries)->Unit(benchmark::kMicrosecond);

void BM_GetRecord1000Entries(benchmark::State& state) {
  TempStore t;
  if (t.store().Save(StoreType::kScnhst, "report", BigRecord())) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    TestRecord r;
    auto found = t.store().Get(StoreType::kScnhst, "report", r);
    if (!found.ok() || !*found) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetRecord1000Entries)->Unit(benchmark::kMicrosecond);

void BM_List10000Records(benchmark::State& state) {
  TempStore t;
  if (!SaveTasks(t, 10000)) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    int n = 0;
    // The callback never calls its ReadValue, so no record is opened here; the difference from the
    // reading variant is the cost of opening and decoding.
    base::Error err = t.store().List(StoreType::kTskhst, [&n](const std::string&, const ReadValue&) {
      ++n;
      return base::Error();
    });
    if (err) state.SkipWithError("list failed");
    if (n != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List10000Records)->Unit(benchmark::kMillisecond);

void BM_List10000RecordsReading(benchmark::State& state) {
  TempStore t;
  if (!SaveTasks(t, 10000)) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    int n = 0;
    base::Error err = t.store().List(StoreType::kTskhst, [&n](const std::string&, const ReadValue& read) {
      TestRecord r;
      // A record that fails to read is not counted and does not stop the listing; it shows up
      // below as a wrong count.
      if (read(r).ok()) ++n;
      return base::Error();
    });
    if (err) state.SkipWithError("list failed");
    if (n != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List10000RecordsReading)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::storage

BENCHMARK_MAIN();
