// Delete and disinfect while a local user trades the scanned file's folder
// for another one as fast as a thread can, through the built library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/folder_swapper_for_test.h"
#include "base/unique_fd.h"
#include "engine/qxscan/test_support.h"

namespace tavro::qxscan {
namespace {

using qxtest::Collector;
using qxtest::Eicar;
using qxtest::TempDir;
using qxtest::TestPattern;

const std::string kPrefix = "clean start\n";

// A folder held by descriptor, the infected content its file "f" gets, and
// the threat that content is reported as.
struct Place {
  base::UniqueFd dir;
  std::string content;
  std::string threat;
  bool reachable;  // by a path without links: the only kind an action may touch

  void Refill() const {
    base::UniqueFd fd(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  // The content of "f", or nullopt when it is gone.
  std::optional<std::string> Read() const {
    base::UniqueFd fd(::openat(dir.get(), "f", O_RDONLY | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    std::string out(content.size() + 1, '\0');
    ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
};

base::UniqueFd OpenDir(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
}

// Scans user/a/f and answers delete or disinfect while user/a trades places
// with user/b: a second folder of the user's, or a link to a folder of
// root's. Only the file whose threat was reported may change, and only one
// reached without a link; a swap makes the action fail rather than report
// success on a file it did not change.
TEST(QxScanActionRaceTest, ActionsFollowTheScannedFileThroughFolderSwaps) {
  qxtest::Lib lib;
  ASSERT_NO_FATAL_FAILURE(lib.Load());
  ASSERT_EQ(lib.Init(qxtest::SampleDefs()), QXSCAN_OK);
  for (bool swap_with_link : {false, true}) {
    for (int32_t action : {QXSCAN_ACTION_DELETE, QXSCAN_ACTION_DISINFECT}) {
      SCOPED_TRACE(std::string(swap_with_link ? "link" : "folder") +
                   (action == QXSCAN_ACTION_DELETE ? " delete" : " disinfect"));
      TempDir dir;
      std::filesystem::create_directories(dir.path() + "/user/a");
      std::filesystem::create_directories(dir.path() + "/other");
      std::vector<Place> places;
      places.push_back({OpenDir(dir.path() + "/user/a"), kPrefix + Eicar() + " end", "EICAR-Test-File", true});
      places.push_back({OpenDir(dir.path() + "/other"), kPrefix + TestPattern("VIRUS") + " end",
                        "Test.Tavro.Virus", !swap_with_link});
      if (swap_with_link) {
        ASSERT_EQ(::symlink((dir.path() + "/other").c_str(), (dir.path() + "/user/b").c_str()), 0);
      } else {
        ASSERT_EQ(::rename((dir.path() + "/other").c_str(), (dir.path() + "/user/b").c_str()), 0);
      }
      Collector c(action);
      HTHREATSCANNER h = lib.NewInstance(&c);
      const int32_t done = action == QXSCAN_ACTION_DELETE ? QXSCAN_STATUS_DELETED : QXSCAN_STATUS_DISINFECTED;
      int acted = 0, failed = 0, swaps = 0;
      for (int round = 0; round < 150; ++round) {
        for (const Place& p : places) ASSERT_NO_FATAL_FAILURE(p.Refill());
        int32_t code;
        {
          base::testing::FolderSwapper swapper(dir.path() + "/user/a", dir.path() + "/user/b");
          swapper.AwaitFirstSwap();
          code = lib.Scan(h, dir.path() + "/user/a/f", 0);
          swapper.Stop();
          swaps += swapper.swaps();
        }
        std::vector<qxtest::Record> recs = c.Take();
        ASSERT_EQ(recs.size(), 2u) << "round " << round;
        ASSERT_EQ(recs[0].status, QXSCAN_STATUS_INFECTED);
        const std::string& scanned = recs[0].threat;
        std::vector<const Place*> changed;
        for (const Place& p : places) {
          std::optional<std::string> now = p.Read();
          if (now == p.content) continue;
          changed.push_back(&p);
          if (action == QXSCAN_ACTION_DISINFECT) {
            EXPECT_EQ(now, kPrefix) << "round " << round;
          } else {
            EXPECT_FALSE(now.has_value()) << "round " << round;
          }
        }
        if (recs[1].status == done) {
          ++acted;
          EXPECT_EQ(code, QXSCAN_OK);
          ASSERT_EQ(changed.size(), 1u) << "round " << round << ": reported done, changed nothing";
          EXPECT_EQ(changed[0]->threat, scanned) << "round " << round << ": changed a file never scanned";
          EXPECT_TRUE(changed[0]->reachable) << "round " << round << ": changed through the link";
        } else {
          ++failed;
          EXPECT_EQ(recs[1].status, QXSCAN_STATUS_FAILED);
          EXPECT_NE(code, QXSCAN_OK);
          ASSERT_TRUE(changed.empty()) << "round " << round << ": reported failed, changed a file";
        }
      }
      EXPECT_GT(swaps, 0);
      EXPECT_EQ(acted + failed, 150);
      lib.DestroyInstance(h);
    }
  }
}

}  // namespace
}  // namespace tavro::qxscan
