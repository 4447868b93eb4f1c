// Entries deleted on another thread while an enumeration runs, and folders
// swapped by a user while the store acts on files in them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/folder_swapper_for_test.h"
#include "base/unique_fd.h"
#include "engine/qxquar/quar_lib_for_test.h"

namespace tavro::qxquar {
namespace {

using testing::QuarLib;
using testing::TempDir;
using testing::WriteFile;

// Puts libqxquar under contention: first several threads share one store handle, then a folder is
// swapped while the store works in it. The worker threads report through atomics, and the main
// thread judges the result after joining them. The swap tests hold their folders open by
// descriptor, so they can check the real folder whatever name it has at that moment. They also
// require at least one swap, since without any the race would not have been tested.
TEST(QxQuarConcurrencyTest, EnumerationToleratesConcurrentDeletion) {
  TempDir tmp;
  QuarLib q;
  ASSERT_NO_FATAL_FAILURE(q.Load());
  QUAR_HANDLE store = q.Open(tmp.Sub("q"));
  constexpr int kEntries = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; ++i) {
    std::string path = tmp.Sub("f" + std::to_string(i));
    WriteFile(path, "content " + std::to_string(i));
    QuarData* d = nullptr;
    ASSERT_EQ(q.AddFile(store, path.c_str(), "t", 3, 0, nullptr, &d), QUAR_OK);
    // Copied out, because the record is released on the next line.
    ids.push_back(d->quarId);
    q.ReleaseData(store, d);
  }

  std::atomic<bool> failed{false};
  std::thread deleter([&] {
    for (const auto& id : ids) {
      // This thread alone deletes, and each id once, so a status other than QUAR_OK is an error.
      if (q.RestoreFile(store, id.c_str(), "", QUAR_RESTORE_DELETE, nullptr) != QUAR_OK) failed = true;
    }
  });
  std::thread walker([&] {
    // Repeated so that walks start at different stages of the deletion; late rounds may find
    // nothing, which is fine.
    for (int round = 0; round < 20; ++round) {
      QUAR_ENUM_HANDLE en = nullptr;
      if (q.EnumCreate(store, &en) != QUAR_OK) {
        failed = true;
        return;
      }
      QuarData* d = nullptr;
      QUAR_STATUS s;
      // Entries deleted before their turn are skipped inside EnumNext, so the walk must still end
      // with QUAR_NO_MORE_ENTRIES.
      while ((s = q.EnumNext(en, &d)) == QUAR_OK) {
        if (std::string(d->threatName) != "t") failed = true;
        q.ReleaseData(store, d);
      }
      if (s != QUAR_NO_MORE_ENTRIES) failed = true;
      q.EnumDelete(store, en);
    }
  });
  deleter.join();
  walker.join();
  EXPECT_FALSE(failed);

  QUAR_ENUM_HANDLE en = nullptr;
  ASSERT_EQ(q.EnumCreate(store, &en), QUAR_OK);
  QuarData* d = nullptr;
  // All 40 entries were deleted before the join, so a new walk finds none.
  EXPECT_EQ(q.EnumNext(en, &d), QUAR_NO_MORE_ENTRIES);
  q.EnumDelete(store, en);
  EXPECT_EQ(q.Delete(store), QUAR_OK);
}

TEST(QxQuarConcurrencyTest, ConcurrentAddsOnOneHandle) {
  TempDir tmp;
  QuarLib q;
  ASSERT_NO_FATAL_FAILURE(q.Load());
  QUAR_HANDLE store = q.Open(tmp.Sub("q"));
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = tmp.Sub("f" + std::to_string(t) + "_" + std::to_string(i));
        // Each file holds its own path, so content mixed up between concurrent adds shows when it
        // is read back.
        WriteFile(path, path);
        QuarData* d = nullptr;
        if (q.AddFile(store, path.c_str(), "t", 3, 0, nullptr, &d) != QUAR_OK) {
          ++failures;
          continue;
        }
        // Named after the id, so no two threads restore to the same destination. The copy keeps
        // the entry for the final count.
        std::string back = tmp.Sub("r" + std::string(d->quarId));
        if (q.RestoreFile(store, d->quarId, back.c_str(), QUAR_RESTORE_COPY, nullptr) != QUAR_OK ||
            testing::ReadFile(back) != path) {
          ++failures;
        }
        q.ReleaseData(store, d);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  QUAR_ENUM_HANDLE en = nullptr;
  ASSERT_EQ(q.EnumCreate(store, &en), QUAR_OK);
  int n = 0;
  QuarData* d = nullptr;
  while (q.EnumNext(en, &d) == QUAR_OK) {
    ++n;
    q.ReleaseData(store, d);
  }
  q.EnumDelete(store, en);
  // 4 threads with 10 files each must leave 40 entries.
  EXPECT_EQ(n, kThreads * kEach);
  EXPECT_EQ(q.Delete(store), QUAR_OK);
}

// A folder held open by descriptor, with the content its file "f" had.
struct Place {
  base::UniqueFd dir;
  std::string content;
  bool reachable;  // by a path without links

  void Refill() const {
    // O_CREAT is needed because a successful add has removed the file. Opening relative to the
    // descriptor reaches this folder even while its name is swapped.
    base::UniqueFd fd(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  // The content of "f", or "" when it is gone.
  std::string Read() const {
    base::UniqueFd fd(::openat(dir.get(), "f", O_RDONLY | O_NOFOLLOW));
    if (!fd.valid()) return "";
    // One byte more than expected, so a file that has grown compares as different: for 262144
    // bytes the buffer holds 262145.
    std::string out(content.size() + 1, '\0');
    ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
};

base::UniqueFd OpenDir(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
}

// Quarantining user/d/f as root while the user trades user/d with another
// name as fast as possible: a link to a folder of root's, or a second folder
// of the user's. Whatever the store took, it took whole from the one folder
// it resolved, and it removed exactly that file; a file behind the link is
// never touched.
TEST(QxQuarRaceTest, AddWithTheFolderSwappedRemovesOnlyTheFileItCopied) {
  for (bool swap_with_link : {true, false}) {
    TempDir tmp;
    QuarLib q;
    ASSERT_NO_FATAL_FAILURE(q.Load());
    QUAR_HANDLE store = q.Open(tmp.Sub("q"));
    std::filesystem::create_directories(tmp.Sub("user/d"));
    std::filesystem::create_directories(tmp.Sub("other"));
    // The descriptors are opened before the link or the rename below, so they stay on the two real
    // folders throughout.
    std::vector<Place> places;
    places.push_back({OpenDir(tmp.Sub("user/d")), std::string(256 << 10, 'u'), true});
    // Other letters than the first folder's, so the content tells where a file came from. Behind a
    // link this folder must not be reached; once renamed to user/swap it is a real folder and may
    // be.
    places.push_back({OpenDir(tmp.Sub("other")), std::string(256 << 10, 'o'), !swap_with_link});
    if (swap_with_link) {
      ASSERT_EQ(::symlink(tmp.Sub("other").c_str(), tmp.Sub("user/swap").c_str()), 0);
    } else {
      ASSERT_EQ(::rename(tmp.Sub("other").c_str(), tmp.Sub("user/swap").c_str()), 0);
    }
    int taken = 0, refused = 0, swaps = 0;
    for (int round = 0; round < 100; ++round) {
      for (const Place& p : places) ASSERT_NO_FATAL_FAILURE(p.Refill());
      QuarData* d = nullptr;
      QUAR_STATUS st;
      {
        base::testing::FolderSwapper swapper(tmp.Sub("user/d"), tmp.Sub("user/swap"));
        // Makes sure the swapping is under way before the add starts.
        swapper.AwaitFirstSwap();
        st = q.AddFile(store, tmp.Sub("user/d/f").c_str(), "t", 3, 0, nullptr, &d);
        swapper.Stop();
        swaps += swapper.swaps();
      }
      std::vector<const Place*> gone;
      for (const Place& p : places) {
        std::string now = p.Read();
        if (now.empty()) {
          gone.push_back(&p);
        } else {
          // A file still there must be whole, not cut short or altered.
          ASSERT_EQ(now, p.content) << "round " << round;
        }
      }
      if (st != QUAR_OK) {
        ++refused;
        // A refused add must not have removed anything.
        ASSERT_TRUE(gone.empty()) << "round " << round << " status " << st;
        continue;
      }
      ++taken;
      ASSERT_EQ(gone.size(), 1u) << "round " << round;
      EXPECT_TRUE(gone[0]->reachable) << "round " << round << ": removed through the link";
      std::string back = tmp.Sub("back");
      // Moving the entry out empties the store again for the next round. The restored file is
      // unlinked too, as a restore does not overwrite.
      ASSERT_EQ(q.RestoreFile(store, d->quarId, back.c_str(), QUAR_RESTORE_MOVE, nullptr), QUAR_OK);
      // Shows that the bytes copied and the file removed came from the same folder.
      EXPECT_EQ(testing::ReadFile(back), gone[0]->content) << "round " << round;
      ::unlink(back.c_str());
      q.ReleaseData(store, d);
    }
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(taken + refused, 100);
    EXPECT_EQ(q.Delete(store), QUAR_OK);
  }
}

// Copying an entry out as root to user/d/out while user/d trades places
// with a link to a folder of root's: nothing is ever written behind the
// link, not even a temporary file.
TEST(QxQuarRaceTest, RestoreWithTheFolderSwappedNeverWritesBehindALink) {
  TempDir tmp;
  QuarLib q;
  ASSERT_NO_FATAL_FAILURE(q.Load());
  QUAR_HANDLE store = q.Open(tmp.Sub("q"));
  std::filesystem::create_directories(tmp.Sub("user/d"));
  std::filesystem::create_directories(tmp.Sub("root"));
  // Reaches the real folder for the cleanup below, under whichever name it stands.
  base::UniqueFd user_dir = OpenDir(tmp.Sub("user/d"));
  WriteFile(tmp.Sub("user/d/f"), std::string(256 << 10, 'u'));
  QuarData* d = nullptr;
  // Done before the swapping starts; it also leaves user/d empty, which the last check relies on.
  ASSERT_EQ(q.AddFile(store, tmp.Sub("user/d/f").c_str(), "t", 3, 0, nullptr, &d), QUAR_OK);
  const std::string id = d->quarId;
  q.ReleaseData(store, d);
  ASSERT_EQ(::symlink(tmp.Sub("root").c_str(), tmp.Sub("user/swap").c_str()), 0);

  int restored = 0, swaps = 0;
  for (int round = 0; round < 150; ++round) {
    QUAR_STATUS st;
    {
      base::testing::FolderSwapper swapper(tmp.Sub("user/d"), tmp.Sub("user/swap"));
      swapper.AwaitFirstSwap();
      // A copy keeps the entry, so one entry serves all rounds.
      st = q.RestoreFile(store, id.c_str(), tmp.Sub("user/d/out").c_str(), QUAR_RESTORE_COPY, nullptr);
      swapper.Stop();
      swaps += swapper.swaps();
    }
    ASSERT_TRUE(std::filesystem::is_empty(tmp.Sub("root"))) << "round " << round;
    // A refusal is accepted, since the restore may have met the link. What counts is that the
    // folder behind the link stays empty.
    if (st == QUAR_OK) {
      ++restored;
      // Without this the next restore would be refused because "out" already exists.
      ASSERT_EQ(::unlinkat(user_dir.get(), "out", 0), 0) << "round " << round;
    }
  }
  EXPECT_GT(swaps, 0);
  // Only the restored copies were ever in the user's folder.
  const std::string real =
      std::filesystem::is_symlink(tmp.Sub("user/d")) ? tmp.Sub("user/swap") : tmp.Sub("user/d");
  // The swapping can leave the real folder under either name, so the one that is not a link is
  // checked. It also shows that refused rounds left no temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_EQ(q.Delete(store), QUAR_OK);
}

}  // namespace
}  // namespace tavro::qxquar
