#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "tavro/storage/fs_storage.h"
#include "tavro/storage/test_record.h"

namespace tavro::storage {
namespace {

class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/tavro-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = std::move(NewFsStorage(dir_ + "/store", log::Logger())).value();
  }
  ~TempStore() { std::filesystem::remove_all(dir_); }
  FsStorage& store() { return *store_; }

 private:
  std::string dir_;
  std::unique_ptr<FsStorage> store_;
};

TestRecord BigRecord() {
  TestRecord r;
  r.name = "scan report";
  r.count = 1000;
  for (int i = 0; i < 1000; ++i) {
    r.entries.push_back({"/Users/someone/Library/Caches/file-" + std::to_string(i) + ".bin", i * 4096, i % 7 == 0});
  }
  return r;
}

void BM_SaveRecord1000Entries(benchmark::State& state) {
  TempStore t;
  const TestRecord r = BigRecord();
  for (auto _ : state) {
    if (t.store().Save(StoreType::kScnhst, "report", r)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveRecord1000Entries)->Unit(benchmark::kMicrosecond);

void BM_GetRecord1000Entries(benchmark::State& state) {
  TempStore t;
  t.store().Save(StoreType::kScnhst, "report", BigRecord());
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
  TestRecord small;
  small.name = "task";
  for (int i = 0; i < 10000; ++i) t.store().Save(StoreType::kTskhst, "task-" + std::to_string(i), small);
  for (auto _ : state) {
    int n = 0;
    t.store().List(StoreType::kTskhst, [&n](const std::string&, const ReadValue&) {
      ++n;
      return base::Error();
    });
    if (n != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List10000Records)->Unit(benchmark::kMillisecond);

void BM_List10000RecordsReading(benchmark::State& state) {
  TempStore t;
  TestRecord small;
  small.name = "task";
  for (int i = 0; i < 10000; ++i) t.store().Save(StoreType::kTskhst, "task-" + std::to_string(i), small);
  for (auto _ : state) {
    int n = 0;
    t.store().List(StoreType::kTskhst, [&n](const std::string&, const ReadValue& read) {
      TestRecord r;
      if (read(r).ok()) ++n;
      return base::Error();
    });
    if (n != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List10000RecordsReading)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::storage

BENCHMARK_MAIN();
