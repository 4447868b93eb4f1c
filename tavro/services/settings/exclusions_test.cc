#include "tavro/services/settings/exclusions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "tavro/services/settings/settings_testing.h"
#include "tavro/services/settings_manager.h"

namespace tavro::services {
namespace {

using testing::StoreFixture;

TEST(ExclusionsTest, CoversEveryPath) {
  struct Case {
    const char* clean;
    bool want;
  } cases[] = {
      {"*", true},      {"**", true},      {"/*", true},       {"/**", true},      {"/?*", true},
      {"/*?", true},    {"/*?*", true},    {"/?", true},       {"/??*", true},     {"?*", true},
      {"/*/*", true},   {"/?*/?*", true},  {"/*/*/*", true},   {"/?/*", true},     {"*/*", true},
      {"/", false},     {"/a*", false},    {"/*/a", false},    {"", false},        {"*a", false},
      {"/users/*", false}, {"/*/Library/*", false}, {"/*/*a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CoversEveryPath(c.clean), c.want) << c.clean;
}

class ExcludedPathEntryTest : public StoreFixture {};

TEST_F(ExcludedPathEntryTest, FromTheFileSystem) {
  const std::string d = dir_.path();
  base::testing::WriteFile(d + "/hello.txt", "hello");
  base::testing::WriteFile(d + "/big.bin", "123456");
  std::filesystem::create_directory(d + "/Folder");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(d + "/hello.txt", d + "/link");
  std::filesystem::create_directory_symlink(d + "/Folder", d + "/dirlink");

  struct Case {
    std::string path;
    bool wildcard, folder;
    std::string md5;
  } cases[] = {
      {d + "/missing", false, false, ""},
      {d + "/miss?ng", true, false, ""},
      {d + "/*/Caches", true, false, ""},
      {d + "/Folder", false, true, ""},
      {d + "/dirlink", false, true, ""},
      {d + "/hello.txt", false, false, "5d41402abc4b2a76b9719d911017c592"},
      // Above the limit (5 bytes here): the entry is made without the hash.
      {d + "/big.bin", false, false, ""},
      // Neither a FIFO nor a device is read: they would block or never end.
      {d + "/fifo", false, false, ""},
      {"/dev/zero", false, false, ""},
      // Nor what a link points to.
      {d + "/link", false, false, ""},
      // Files of /proc report size 0 and hold more than the limit: read no
      // further than it (pagemap alone holds gigabytes).
      {"/proc/self/maps", false, false, ""},
      {"/proc/self/pagemap", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = MakeExcludedPathEntry(c.path, 5);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    EXPECT_EQ(e->is_wildcard, c.wildcard);
    EXPECT_EQ(e->is_folder, c.folder);
    EXPECT_EQ(e->md5, c.md5);
    EXPECT_EQ(e->ipath, base::Utf8Lower(c.path));
  }
}

// A stop ends the reading of a file for its digest; the entry is not made.
TEST_F(ExcludedPathEntryTest, StopEndsTheDigest) {
  const std::string file = dir_.path() + "/hello.txt";
  base::testing::WriteFile(file, "hello");
  base::Context stop;
  ASSERT_TRUE(MakeExcludedPathEntry(file, 1 << 20, &stop).ok());
  stop.Cancel();
  auto e = MakeExcludedPathEntry(file, 1 << 20, &stop);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(base::ErrCancelled())) << e.error().Text();
  // Paths that are not read are made as before.
  EXPECT_TRUE(MakeExcludedPathEntry(dir_.path(), 1 << 20, &stop).ok());
}

TEST_F(ExcludedPathEntryTest, PatternsAndFoldersCoveringEverythingAreRefused) {
  for (const char* p : {"*", "/*", "/**", "/?*", "//*", "/*/", "/./*", "/a/../*", "/", "//", "/tmp/..", "/*/*",
                        "/?*/?*", "/*/*/*", "/?", "/a/../*/*"}) {
    auto e = MakeExcludedPathEntry(p, 1 << 20);
    ASSERT_FALSE(e.ok()) << p;
    EXPECT_TRUE(e.error().Is(ErrWildcardNotAllowed())) << p;
    EXPECT_EQ(e.error().Text(), "wildcard not allowed");
  }
  // Narrower patterns are fine.
  for (const char* p : {"/*/Library/Caches", "/tmp/*", "/*/a*"}) {
    EXPECT_TRUE(MakeExcludedPathEntry(p, 1 << 20).ok()) << p;
  }
}

// The stored forms of the path and name lists.
TEST_F(ExcludedPathEntryTest, StoredForms) {
  PathExclusions paths(store_.get(), "excluded-path");
  ExcludedPathInfo wild;
  wild.is_wildcard = true;
  ExcludedPathInfo folder;
  folder.is_folder = true;
  ExcludedPathInfo file;
  file.md5 = "5d41402abc4b2a76b9719d911017c592";
  ASSERT_FALSE(paths.Change([&](PathExclusions::Map& m) {
    m["/Users/*/Library/Caches"] = wild;
    m["/Users/Bob/Work"] = folder;
    m["/Users/Bob/a.txt"] = file;
    m["/Users/Bob/<gone>"] = ExcludedPathInfo();
  }));
  EXPECT_EQ(Stored("excluded-path"), testing::Golden("excluded-path.json", Stored("excluded-path")));

  FnameExclusions names(store_.get(), "tcloud.excluded-fname");
  ASSERT_FALSE(names.Change([&](FnameExclusions::Map& m) {
    m["Thumbs.db"] = true;
    m["desktop.ini"] = true;
  }));
  EXPECT_EQ(Stored("tcloud.excluded-fname"),
            testing::Golden("tcloud.excluded-fname.json", Stored("tcloud.excluded-fname")));

  // Read back: the same entries, lower-case forms made on reading.
  PathExclusions again(store_.get(), "excluded-path");
  ASSERT_FALSE(again.Load());
  auto view = again.Snapshot();
  ASSERT_EQ(view->entries.size(), 4u);
  EXPECT_TRUE(view->entries.at("/Users/*/Library/Caches").is_wildcard);
  EXPECT_EQ(view->entries.at("/Users/*/Library/Caches").ipath, "/users/*/library/caches");
  EXPECT_TRUE(view->entries.at("/Users/Bob/Work").is_folder);
  EXPECT_EQ(view->entries.at("/Users/Bob/a.txt").md5, file.md5);
  EXPECT_TRUE(view->lower.count("/users/bob/work"));
}

TEST_F(ExcludedPathEntryTest, LoadAndUnload) {
  PathExclusions paths(store_.get(), "excluded-path");
  ASSERT_FALSE(paths.Change([](PathExclusions::Map& m) { m["/a"] = ExcludedPathInfo(); }));
  paths.Unload();
  EXPECT_TRUE(paths.Snapshot()->entries.empty());
  EXPECT_NE(Stored("excluded-path"), "");  // memory only
  ASSERT_FALSE(paths.Load());
  EXPECT_EQ(paths.Snapshot()->entries.size(), 1u);

  // A record that does not decode changes nothing and is returned.
  WriteStored("excluded-path", R"({"/b": {"IsWildcard": "yes"}})");
  base::Error err = paths.Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot decode string into bool");
  EXPECT_EQ(paths.Snapshot()->entries.count("/a"), 1u);
  WriteStored("excluded-path", "[1]");
  EXPECT_TRUE(paths.Load());

  // Nothing stored: empty.
  ASSERT_FALSE(store_->Delete(storage::StoreType::kSvccfg, "excluded-path"));
  ASSERT_FALSE(paths.Load());
  EXPECT_TRUE(paths.Snapshot()->entries.empty());
}

// Concurrent changes of one list: the stored list ends equal to the one in
// memory and holds every change, while readers go on without a lock.
TEST_F(ExcludedPathEntryTest, ConcurrentChangesAllReachTheStore) {
  PathExclusions paths(store_.get(), "excluded-path");
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)paths.Snapshot()->entries.size();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(paths.Change([&](PathExclusions::Map& m) {
          m["/p/" + std::to_string(t) + "/" + std::to_string(i)] = ExcludedPathInfo();
        }));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(paths.Snapshot()->entries.size(), static_cast<size_t>(kThreads * kEach));
  PathExclusions stored(store_.get(), "excluded-path");
  ASSERT_FALSE(stored.Load());
  EXPECT_EQ(stored.Snapshot()->entries.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tavro::services
