// Walk rate over generated trees, each figure beside a floor measured in
// the same run: one thread that lists every folder (readdir) and looks up
// every entry against the folder's descriptor (fstatat), written here in
// plain system calls. Also FileType and the signature matcher per call.
//
// TAVRO_WALK_BENCH_FILES sets the number of files of each tree (default
// 100,000): "deep" puts 98 files in folders of two levels, "wide" 10 files
// in each of many folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/platform/file_type.h"
#include "core/platform/fs_layer.h"
#include "core/platform/signatures.h"

namespace tavro::platform {
namespace {

// Removed when the program ends.
struct TreeDir {
  std::string path;
  ~TreeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

long Files() {
  const char* v = std::getenv("TAVRO_WALK_BENCH_FILES");
  long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? n : 100000;
}

// Folders of `per_dir` files, `fanout` folders to a parent folder.
std::string MakeTree(const char* name, int per_dir, int fanout) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  std::string dir = ::mkdtemp(tmpl.data());
  const long files = Files();
  long made = 0;
  for (int a = 0; made < files; ++a) {
    std::string da = dir + "/d" + std::to_string(a);
    std::filesystem::create_directory(da);
    for (int b = 0; b < fanout && made < files; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      std::filesystem::create_directory(db);
      for (int f = 0; f < per_dir && made < files; ++f, ++made) std::ofstream(db + "/f" + std::to_string(f));
    }
  }
  return dir;
}

const std::string& Deep() {
  static const TreeDir root{MakeTree("walkbench-deep", 98, 10)};
  return root.path;
}
const std::string& Wide() {
  static const TreeDir root{MakeTree("walkbench-wide", 10, 50)};
  return root.path;
}

// The floor: one thread, readdir and fstatat on the folder's descriptor,
// nothing else. Returns the number of entries.
int64_t ReaddirStat(int dirfd) {
  int64_t n = 0;
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return 0;
  }
  std::vector<std::string> sub;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, 0) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) sub.emplace_back(name);
  }
  for (const auto& s : sub) {
    int fd = ::openat(::dirfd(d), s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) n += ReaddirStat(fd);
  }
  ::closedir(d);
  return n;
}

double FloorSeconds(const std::string& root) {
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = ReaddirStat(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) + 1;
  benchmark::DoNotOptimize(n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process so far, in seconds.
double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Args: walker threads, reading file information (0/1), filters registered.
void Walk(benchmark::State& state, const std::string& root) {
  FsLayer fs({});
  for (int i = 0; i < state.range(2); ++i) {
    std::string name = "f" + std::to_string(i);
    std::string needle = "/never" + std::to_string(i) + "/";
    fs.AddFilter(name, [needle](std::string_view p, bool) { return AbsPathInDir(p, needle); });
  }
  WalkOptions opts;
  opts.threads = static_cast<int>(state.range(0));
  opts.stat = state.range(1) != 0;
  FloorSeconds(root);  // warm the caches for both
  int64_t n = 0;
  double walk_s = 0, floor_s = 0, cpu_s = 0, floor_cpu_s = 0;
  for (auto _ : state) {
    auto ctx = base::Context::Background();
    const double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto stream = fs.Walk(ctx, root, nullptr, opts);
    while (auto e = (*stream)->Next()) {
      if (opts.stat) benchmark::DoNotOptimize(e->Info());
      ++n;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_s += CpuSeconds() - cpu0;
    walk_s += s;
    const double fcpu0 = CpuSeconds();
    floor_s += FloorSeconds(root);
    floor_cpu_s += CpuSeconds() - fcpu0;
    state.SetIterationTime(s);
  }
  const double per_iter = static_cast<double>(n) / static_cast<double>(state.iterations());
  const double iters = static_cast<double>(state.iterations());
  state.counters["entries"] = per_iter;
  state.counters["walk_entries/s"] = per_iter * iters / walk_s;
  state.counters["floor_entries/s"] = per_iter * iters / floor_s;
  state.counters["floor_ratio"] = floor_s / walk_s;  // walk speed over the floor's
  // Cores the walk kept busy (the reading thread included): on a machine
  // shared with other work, what the threads were given limits a parallel
  // walk's speed-up.
  state.counters["cores"] = cpu_s / walk_s;
  // CPU per entry over the floor's, every thread of the walk included: the
  // figure that a busy machine disturbs least.
  state.counters["floor_cpu_ratio"] = floor_cpu_s / cpu_s;
}

void BM_WalkDeep(benchmark::State& state) { Walk(state, Deep()); }
void BM_WalkWide(benchmark::State& state) { Walk(state, Wide()); }
BENCHMARK(BM_WalkDeep)
    ->Args({1, 1, 0})
    ->Args({1, 1, 3})
    ->Args({1, 0, 0})
    ->Args({8, 1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkWide)->Args({1, 1, 0})->Args({8, 1, 0})->UseManualTime()->Unit(benchmark::kMillisecond);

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
