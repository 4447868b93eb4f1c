// Walk rate over a generated tree, FileType and the signature matcher per
// call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "core/platform/file_type.h"
#include "core/platform/fs_layer.h"
#include "core/platform/signatures.h"

namespace tavro::platform {
namespace {

// 100,000 entries: 100 folders of 10 folders of 99 files, plus folders.
// Removed when the program ends.
struct TreeDir {
  std::string path;
  ~TreeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& Tree() {
  static const TreeDir root{[] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "walkbench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    int entries = 0;
    for (int a = 0; a < 100 && entries < 100000; ++a) {
      std::string da = dir + "/d" + std::to_string(a);
      std::filesystem::create_directory(da);
      ++entries;
      for (int b = 0; b < 10 && entries < 100000; ++b) {
        std::string db = da + "/e" + std::to_string(b);
        std::filesystem::create_directory(db);
        ++entries;
        for (int f = 0; f < 98 && entries < 100000; ++f, ++entries) std::ofstream(db + "/f" + std::to_string(f));
      }
    }
    return dir;
  }()};
  return root.path;
}

void BM_Walk(benchmark::State& state) {
  const std::string& root = Tree();
  FsLayer fs({});
  for (int i = 0; i < state.range(0); ++i) {
    std::string name = "f" + std::to_string(i);
    std::string needle = "/never" + std::to_string(i) + "/";
    fs.AddFilter(name, [needle](std::string_view p, bool) { return AbsPathInDir(p, needle); });
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto ctx = base::Context::Background();
    auto stream = fs.Walk(ctx, root);
    while (auto e = (*stream)->Next()) ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_FileType(benchmark::State& state) {
  std::string path = (std::filesystem::temp_directory_path() / "filetype-bench.txt").string();
  std::ofstream(path) << std::string(600, 'a');
  int fd = ::open(path.c_str(), O_RDONLY);
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    benchmark::DoNotOptimize(FileType(fd));
  }
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_FileType);

void BM_MatchKind(benchmark::State& state) {
  std::string text(512, 'a');
  std::string png = "\x89PNG\r\n\x1A\n" + std::string(504, '\0');
  const std::string& buf = state.range(0) ? png : text;
  for (auto _ : state) benchmark::DoNotOptimize(MatchKind(buf));
}
BENCHMARK(BM_MatchKind)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tavro::platform

BENCHMARK_MAIN();
