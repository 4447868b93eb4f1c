// What the scan benchmarks share: one tree of small files, made once under
// /tmp/tavro-plugin-bench and kept (its files must be older than the
// caches' settle time), and the floor of a first scan of it: the engine's
// C entry points called directly on one thread.
//
// TAVRO_PLUGIN_BENCH_FILES sets the tree's size (default 100000 files of
// 1 KiB in folders of 1000).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/dynamic_library.h"
#include "base/strings.h"
#include "engine/include/qxscan.h"
#include "engine/qxscan/test_support.h"

namespace tavro::services::testing {

struct SmallTree {
  std::string root;
  std::vector<std::string> files;
};

inline const SmallTree& SmallFiles() {
  static const SmallTree* t = [] {
    auto* tree = new SmallTree;
    long count = 100000;
    if (const char* v = std::getenv("TAVRO_PLUGIN_BENCH_FILES"); v != nullptr && std::atol(v) > 0) {
      count = std::atol(v);
    }
    tree->root = base::Sprintf("/tmp/tavro-plugin-bench/small-%ld", count);
    const std::string done = tree->root + ".done";
    const bool exists = std::filesystem::exists(done);
    for (long i = 0; i < count; ++i) {
      const std::string dir = base::Sprintf("%s/d%03ld", tree->root.c_str(), i / 1000);
      const std::string file = base::Sprintf("%s/f%06ld.txt", dir.c_str(), i);
      if (!exists) {
        if (i % 1000 == 0) std::filesystem::create_directories(dir);
        std::string content = base::Sprintf("file %ld\n", i) + std::string(1000, 'a' + static_cast<char>(i % 26));
        std::ofstream(file, std::ios::binary) << content;
      }
      tree->files.push_back(file);
    }
    if (!exists) {
      std::ofstream(done) << "ok\n";
      // Older than the settle time before anything is learnt from them.
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return tree;
  }();
  return *t;
}

// CPU time of the whole process so far, in seconds.
inline double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The floor of a first scan: the engine's C entry points called directly on
// one thread, one instance, every file of the tree once by name (the scan
// has one file in flight). The engine opens, reads and closes each file
// itself. The library is the one the agent loads, on the same definitions
// once the agent has loaded them. Returns seconds; `cpu` gets the CPU
// seconds of the process meanwhile.
inline double EngineDirectSeconds(const SmallTree& tree, double* cpu) {
  static auto lib = base::DynamicLibrary::Open(qxscan::qxtest::LibPath());
  if (!lib.ok()) std::abort();
  auto create = (*lib)->Function<fnThreatScanner_CreateInstance>("ThreatScanner_CreateInstance");
  auto scan = (*lib)->Function<fnThreatScanner_ScanObject>("ThreatScanner_ScanObject");
  auto destroy = (*lib)->Function<fnThreatScanner_DestroyInstance>("ThreatScanner_DestroyInstance");
  HTHREATSCANNER h = nullptr;
  if (create(&h) != QXSCAN_OK) std::abort();
  const double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& f : tree.files) {
    int32_t status = 0, threat = 0;
    int64_t bytes = 0;
    scan(h, QXSCAN_OBJECT_FILE, f.c_str(), 0, &status, &threat, &bytes, 0, f.c_str());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = CpuSeconds() - cpu0;
  destroy(h);
  return s;
}

}  // namespace tavro::services::testing
