/*
 * Times a single log call with three bound and three per-call fields, once where the level lets it
 * through and once where it is filtered out, using a writer that does no I/O.
 */
#include <benchmark/benchmark.h>

#include "core/log/logger.h"

namespace tavro::log {
namespace {

// Counts bytes and drops them, so the figures show formatting cost only.
class NullWriter : public Writer {
 public:
  base::Error Write(std::string_view line) override {
    bytes += line.size();
    return {};
  }
  size_t bytes = 0;
};

void BM_LogLineEnabled(benchmark::State& state) {
  auto w = std::make_shared<NullWriter>();
  const Logger l = Logger(w, LoggerOptions{Level::kInfo}).With({{"pid", 1234}, {"svc", "ap"}, {"comp", "scan"}});
  const std::string path = "/Users/someone/Downloads/file.dmg";
  for (auto _ : state) {
    l.Info("scan finished", {{"path", path}, {"size", int64_t{123456}}, {"infected", false}});
  }
  // Using the total after the loop keeps the compiler from dropping the writer's counting as dead
  // work.
  benchmark::DoNotOptimize(w->bytes);
}
BENCHMARK(BM_LogLineEnabled);

void BM_LogLineFilteredOut(benchmark::State& state) {
  auto w = std::make_shared<NullWriter>();
  const Logger l = Logger(w, LoggerOptions{Level::kInfo}).With({{"pid", 1234}, {"svc", "ap"}, {"comp", "scan"}});
  const std::string path = "/Users/someone/Downloads/file.dmg";
  for (auto _ : state) {
    // The arguments are built before Debug can test the level, so this figure includes the
    // caller's cost of making the field list.
    l.Debug("scan finished", {{"path", path}, {"size", int64_t{123456}}, {"infected", false}});
  }
  benchmark::DoNotOptimize(w->bytes);
}
BENCHMARK(BM_LogLineFilteredOut);

}  // namespace
}  // namespace tavro::log

BENCHMARK_MAIN();
