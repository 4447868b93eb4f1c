#include "tavro/services/cache/clean_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/testing/temp_dir.h"
#include "base/vars.h"
#include "core/log/logger.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

using base::testing::WriteFile;
using namespace std::chrono_literals;

TEST(CleanFileCacheTest, HashKeyIsTheBuildSetting) {
  const std::string hex = TAVRO_HASH_SEED_KEY;
  ASSERT_EQ(hex.size(), 64u);
  const auto& key = CleanCacheHashKey();
  for (size_t i = 0; i < key.size(); ++i) {
    EXPECT_EQ(key[i], std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << i;
  }
}

TEST(CleanFileCacheTest, ZeroBlockIsTwelveKilobytesOfZero) {
  auto z = CleanCacheZeroBlock();
  ASSERT_EQ(z.size(), 12288u);
  for (uint8_t b : z) ASSERT_EQ(b, 0);
}

TEST(CleanFileCacheTest, HitsArePublished) {
  PublishCleanCacheVars();
  const int64_t before = CleanCacheHits().load();
  CleanCacheHits().fetch_add(5);
  const std::string vars = base::VarsJson();
  EXPECT_NE(vars.find("\"ScanCleanCacheHits\": " + std::to_string(before + 5)), std::string::npos)
      << vars;
}

TEST(CleanFileCacheTest, StorageKeysByKind) {
  using K = std::array<std::string, 2>;
  EXPECT_EQ(CleanFileCache::StorageKeys(CleanCacheType::kRealTime), (K{"fcc-info", "fcc-hash"}));
  EXPECT_EQ(CleanFileCache::StorageKeys(CleanCacheType::kOnDemand), (K{"fcc-info-ds", "fcc-hash-ds"}));
  EXPECT_EQ(CleanFileCache::StorageKeys(CleanCacheType::kOneScan), (K{"fcc-info-cs", "fcc-hash-cs"}));
  EXPECT_EQ(CleanFileCache::StorageKeys(static_cast<CleanCacheType>(7)), (K{"fcc-info", "fcc-hash"}));
}

TEST(CleanFileCacheTest, CapacityZeroMeansTwoMillion) {
  EXPECT_EQ(CleanFileCache(CleanCacheType::kRealTime, 0).Size(), 2'000'000u);
  EXPECT_EQ(CleanFileCache(CleanCacheType::kOneScan, 500'000).Size(), 500'000u);
}

// Files made by a test are brand new; the fake clock stands a minute later,
// past the settling time, unless a test moves it back.
class CleanFileCacheFileTest : public ::testing::Test {
 protected:
  CleanFileCacheFileTest() : clock_(base::Time::FromUnixNanos(RealNow() + 60'000'000'000)) {}

  static int64_t RealNow() { return base::Clock::System().Now().UnixNanos(); }

  std::string Make(const std::string& name, const std::string& data) {
    const std::string p = dir_.Path(name);
    WriteFile(p, data);
    return p;
  }
  static struct stat Lstat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Sets the modification time, as `touch -d` does; the change time moves
  // to now whatever is asked.
  static void SetMtime(const std::string& p, int64_t unix_seconds) {
    struct timespec ts[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Looks the file up and inserts it as a clean scan would.
  CacheInsertResult Learn(CleanFileCache& c, const std::string& p) {
    auto found = c.Get(p, Lstat(p));
    EXPECT_FALSE(found.hit) << p;
    if (!found.token) return CacheInsertResult::kNotClean;
    return c.Insert(p, *found.token, FileScanOutcome::kClean);
  }
  bool Hits(const CleanFileCache& c, const std::string& p) { return c.Get(p, Lstat(p)).hit; }

  base::testing::TempDir dir_{"tavro-fcc"};
  base::FakeClock clock_;
};

TEST_F(CleanFileCacheFileTest, WhatIsNeverLookedUp) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  // Folder: miss without a token.
  auto folder = c.Get(dir_.path(), Lstat(dir_.path()));
  EXPECT_FALSE(folder.hit);
  EXPECT_FALSE(folder.token);
  // FIFO, device, link, socket-like oddities: a miss without a token and
  // without opening them (a FIFO without writer would block a plain open).
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.Path("link");
  const std::string target = Make("target", "some bytes");
  std::filesystem::create_symlink(target, link);
  for (const std::string& p : {fifo, std::string("/dev/null"), std::string("/dev/zero"), link}) {
    auto r = c.Get(p, Lstat(p));
    EXPECT_FALSE(r.hit) << p;
    EXPECT_FALSE(r.token) << p;
    EXPECT_EQ(c.Set(p, Lstat(p)), CacheInsertResult::kNotClean) << p;
  }
  // An empty file hits without being read (it could not be opened anyway).
  const std::string empty = Make("empty", "");
  ASSERT_EQ(::chmod(empty.c_str(), 0), 0);
  EXPECT_TRUE(c.Get(empty, Lstat(empty)).hit);
}

TEST_F(CleanFileCacheFileTest, CleanFileIsLearnedAndFoundAgain) {
  for (auto kind : {CleanCacheType::kRealTime, CleanCacheType::kOnDemand, CleanCacheType::kOneScan}) {
    CleanFileCache c(kind, 1000, clock_);
    const std::string p = Make("clean-" + std::to_string(static_cast<int>(kind)), "plain text, nothing to see");
    EXPECT_FALSE(Hits(c, p));
    EXPECT_EQ(Learn(c, p), CacheInsertResult::kInserted);
    EXPECT_TRUE(Hits(c, p));
    EXPECT_EQ(c.InfoCount(), 1u);
    // Plain text is of no known kind: only the real-time cache keeps its
    // content key.
    EXPECT_EQ(c.ContentCount(), kind == CleanCacheType::kRealTime ? 1u : 0u);
  }
}

// The information key holds the device, the inode and the change time: a
// file rewritten with other bytes of the same size, its modification time
// put back, is looked at again. Small files also miss by content; large
// ones have no content key at all.
TEST_F(CleanFileCacheFileTest, RewrittenFileWithOldMtimeMisses) {
  for (size_t size : {size_t{100}, size_t{12288}, size_t{12289}, size_t{50000}}) {
    CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
    const std::string p = Make("victim", std::string(size, 'a'));
    SetMtime(p, 1'600'000'000);
    ASSERT_EQ(Learn(c, p), CacheInsertResult::kInserted);
    ASSERT_TRUE(Hits(c, p));
    std::string evil(size, 'a');
    evil[size / 2] = 'X';
    WriteFile(p, evil);
    SetMtime(p, 1'600'000'000);
    const struct stat st = Lstat(p);
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_FALSE(c.Get(p, st).hit) << size;
  }
}

// A large file changed outside what a sample would read, then moved back
// under a new name with the same times: no content key to hit.
TEST_F(CleanFileCacheFileTest, LargeFilesAreKnownByInformationOnly) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  const std::string small = Make("small", std::string(12288, 's'));
  const std::string large = Make("large", std::string(12289, 'l'));
  auto s = c.Get(small, Lstat(small));
  auto l = c.Get(large, Lstat(large));
  ASSERT_TRUE(s.token && l.token);
  EXPECT_TRUE(s.token->content) << "a 12288-byte file is hashed whole";
  EXPECT_FALSE(l.token->content) << "a 12289-byte file gets no content key";
  ASSERT_EQ(c.Insert(large, *l.token, FileScanOutcome::kClean), CacheInsertResult::kInserted);
  ASSERT_EQ(c.Insert(small, *s.token, FileScanOutcome::kClean), CacheInsertResult::kInserted);
  EXPECT_EQ(c.ContentCount(), 1u);
  // Copies elsewhere: the small one is known by its content, the large one
  // is scanned again.
  std::filesystem::copy_file(small, dir_.Path("small-copy"));
  std::filesystem::copy_file(large, dir_.Path("large-copy"));
  EXPECT_TRUE(Hits(c, dir_.Path("small-copy")));
  EXPECT_FALSE(Hits(c, dir_.Path("large-copy")));
}

// A copy found by its content is learned under its own information: the
// next lookup needs no read. Not so for a copy that is still settling.
TEST_F(CleanFileCacheFileTest, ContentHitTeachesTheInformationKey) {
  CleanFileCache c(CleanCacheType::kRealTime, 1'000'000, clock_);
  const std::string a = Make("a", "identical bytes");
  const std::string b = Make("b", "identical bytes");
  const std::string fresh = Make("fresh", "identical bytes");
  ASSERT_EQ(Learn(c, a), CacheInsertResult::kInserted);
  ASSERT_EQ(c.InfoCount(), 1u);
  EXPECT_TRUE(Hits(c, b));
  EXPECT_EQ(c.InfoCount(), 2u);
  const struct stat st = Lstat(fresh);
  clock_.Set(base::Time::FromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec)));
  EXPECT_TRUE(Hits(c, fresh));
  EXPECT_EQ(c.InfoCount(), 2u);
}

// Moved or touched files of a known kind keep their content key in every
// kind of cache; text files only in the real-time one.
TEST_F(CleanFileCacheFileTest, ContentKeyFollowsTheBytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\x01');
  const std::string text = "just some words\n";
  struct Case {
    CleanCacheType kind;
    const std::string* data;
    bool hit_after_move;
  };
  const Case cases[] = {
      {CleanCacheType::kRealTime, &text, true}, {CleanCacheType::kRealTime, &png, true},
      {CleanCacheType::kOnDemand, &text, false}, {CleanCacheType::kOnDemand, &png, true},
      {CleanCacheType::kOneScan, &text, false},  {CleanCacheType::kOneScan, &png, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    CleanFileCache cache(c.kind, 1000, clock_);
    const std::string p = Make("f" + std::to_string(n++), *c.data);
    ASSERT_EQ(Learn(cache, p), CacheInsertResult::kInserted);
    const std::string moved = p + "-moved";
    std::filesystem::rename(p, moved);
    EXPECT_EQ(Hits(cache, moved), c.hit_after_move);
    SetMtime(moved, 1'500'000'000);
    EXPECT_EQ(Hits(cache, moved), c.hit_after_move);
  }
}

TEST_F(CleanFileCacheFileTest, OnlyCleanFinishedScansAreLearned) {
  struct Case {
    FileScanOutcome outcome;
    CacheInsertResult want;
  };
  const Case cases[] = {
      {FileScanOutcome::kClean, CacheInsertResult::kInserted},
      {FileScanOutcome::kFailed, CacheInsertResult::kNotClean},
      {FileScanOutcome::kThreat, CacheInsertResult::kNotClean},
      {FileScanOutcome::kUnfinished, CacheInsertResult::kNotClean},
  };
  for (const Case& c : cases) {
    CleanFileCache cache(CleanCacheType::kRealTime, 1000, clock_);
    const std::string p = Make("f", "password-protected archive, say");
    auto found = cache.Get(p, Lstat(p));
    ASSERT_TRUE(found.token);
    EXPECT_EQ(cache.Insert(p, *found.token, c.outcome), c.want);
    EXPECT_EQ(Hits(cache, p), c.want == CacheInsertResult::kInserted);
  }
}

TEST_F(CleanFileCacheFileTest, RecentlyWrittenFilesAreNotLearned) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  const std::string p = Make("fresh", "still being written");
  const struct stat st = Lstat(p);
  const int64_t ctime = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  // Changed 1 s before the lookup: too recent.
  clock_.Set(base::Time::FromUnixNanos(ctime + 1'000'000'000));
  auto found = c.Get(p, st);
  ASSERT_TRUE(found.token);
  EXPECT_EQ(c.Insert(p, *found.token, FileScanOutcome::kClean), CacheInsertResult::kTooRecent);
  // 2 s: settled.
  clock_.Set(base::Time::FromUnixNanos(ctime + 2'000'000'000));
  EXPECT_EQ(Learn(c, p), CacheInsertResult::kInserted);

  // A modification time in the future (or within 2 s) also counts as recent.
  const std::string q = Make("future", "dated ahead");
  SetMtime(q, RealNow() / 1'000'000'000 + 3600);
  clock_.Set(base::Time::FromUnixNanos(RealNow() + 60'000'000'000));
  EXPECT_EQ(Learn(c, q), CacheInsertResult::kTooRecent);
  EXPECT_FALSE(Hits(c, q));
}

// Between the lookup and the end of the scan the file changes, disappears
// or is replaced: what was scanned is not what the token names. Told by the
// path, and by the descriptor the lookup read.
TEST_F(CleanFileCacheFileTest, FileChangedDuringTheScanIsNotLearned) {
  const std::function<void(const std::string&)> changes[] = {
      [](const std::string& p) { WriteFile(p, "other bytes of another size"); },
      [](const std::string& p) { std::filesystem::remove(p); },
      [](const std::string& p) {
        std::filesystem::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      },
      [&](const std::string& p) { std::filesystem::rename(Make("other", "same size here!"), p); },
      [&](const std::string& p) {
        // Another name keeps the replaced file alive: only its change time
        // tells.
        ASSERT_EQ(::link(p.c_str(), (p + "-link").c_str()), 0);
        usleep(20'000);
        std::filesystem::rename(Make("other", "same size here!"), p);
      },
      [](const std::string& p) {
        usleep(20'000);  // a change time the file system can tell apart
        ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
      },
  };
  int n = 0;
  for (bool by_descriptor : {false, true}) {
    for (const auto& change : changes) {
      SCOPED_TRACE(n);
      CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
      const std::string p = Make("scanned-" + std::to_string(n++), "same size here.");
      auto found = c.Get(p, Lstat(p), /*keep_open=*/by_descriptor);
      ASSERT_TRUE(found.token);
      ASSERT_EQ(found.file.valid(), by_descriptor);
      change(p);
      EXPECT_EQ(c.Insert(p, *found.token, FileScanOutcome::kClean, found.file.get()), CacheInsertResult::kChanged);
      EXPECT_EQ(c.InfoCount(), 0u);
    }
  }
}

// A scan's lookups open each file by name in its folder, held from one file
// to the next: they find what lookups by path find, and through a folder
// replaced meanwhile (the held one is the old folder) a file gets no content
// key.
TEST_F(CleanFileCacheFileTest, LookupsThroughAHeldFolder) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  std::filesystem::create_directories(dir_.Path("a"));
  std::filesystem::create_directories(dir_.Path("b"));
  CleanCacheFolder folder;
  for (const char* name : {"a/x", "a/y", "b/z", "a/w"}) {
    SCOPED_TRACE(name);
    const std::string p = Make(name, std::string("bytes of ") + name);
    auto found = c.Get(p, Lstat(p), /*keep_open=*/false, &folder);
    ASSERT_TRUE(found.token && found.token->content);
    ASSERT_EQ(c.Insert(p, *found.token, FileScanOutcome::kClean), CacheInsertResult::kInserted);
    EXPECT_TRUE(Hits(c, p));
  }
  const std::string copy = Make("b/copy of a/y", "bytes of a/y");
  EXPECT_TRUE(c.Get(copy, Lstat(copy), false, &folder).hit);

  const std::string u = Make("a/u", "held folder: a");
  ASSERT_TRUE(c.Get(u, Lstat(u), false, &folder).token->content);
  std::filesystem::rename(dir_.Path("a"), dir_.Path("a-old"));
  std::filesystem::create_directories(dir_.Path("a"));
  const std::string p = Make("a/x", "other bytes");
  auto found = c.Get(p, Lstat(p), false, &folder);
  ASSERT_TRUE(found.token);
  EXPECT_FALSE(found.token->content);
}

// The walk's information no longer matches the file when it is read (it
// shrank, grew or was replaced): no content key, and no insert.
TEST_F(CleanFileCacheFileTest, StaleInformationGetsNoContentKey) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  const std::string p = Make("moving", std::string(5000, 'm'));
  struct stat walked = Lstat(p);
  for (const std::string& now : {std::string(100, 'm'), std::string(9000, 'm')}) {
    WriteFile(p, now);
    auto found = c.Get(p, walked);
    ASSERT_TRUE(found.token);
    EXPECT_FALSE(found.token->content);
    EXPECT_EQ(c.Insert(p, *found.token, FileScanOutcome::kClean), CacheInsertResult::kChanged);
  }
  // The walk said regular file; a FIFO stands there now: no hang.
  std::filesystem::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto found = c.Get(p, walked);
  ASSERT_TRUE(found.token);
  EXPECT_FALSE(found.token->content);
}

TEST_F(CleanFileCacheFileTest, HostilePathsAreMissesNotFailures) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  const std::string real = Make("real", "abc");
  struct stat st = Lstat(real);
  const std::string paths[] = {
      dir_.path() + "/" + std::string(5000, 'x'),
      dir_.path() + "/\xff\xfe\x80 not utf-8",
      std::string("relative/does/not/exist"),
      std::string(),
  };
  for (const std::string& p : paths) {
    auto r = c.Get(p, st);
    EXPECT_FALSE(r.hit);
    ASSERT_TRUE(r.token);
    EXPECT_FALSE(r.token->content);
    EXPECT_EQ(c.Insert(p, *r.token, FileScanOutcome::kClean), CacheInsertResult::kChanged);
  }
}

TEST_F(CleanFileCacheFileTest, ResetForgetsAndKeepsVersions) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  c.BindVersions({"defs-1", "engine-1"});
  const std::string p = Make("f", "bytes");
  ASSERT_EQ(Learn(c, p), CacheInsertResult::kInserted);
  c.Reset();
  EXPECT_FALSE(Hits(c, p));
  EXPECT_EQ(c.Versions(), (CacheVersions{"defs-1", "engine-1"}));
}

class CleanFileCacheStoreTest : public CleanFileCacheFileTest {
 protected:
  CleanFileCacheStoreTest() { store_ = std::move(storage::NewFsStorage(dir_.Path("store"), log::Logger())).value(); }
  std::string RecordPath(const std::string& key) { return dir_.Path("store/svccfg/" + key + ".bin"); }

  std::unique_ptr<storage::FsStorage> store_;
};

TEST_F(CleanFileCacheStoreTest, EmptyStoreLoadsEmpty) {
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  EXPECT_TRUE(c.ReadFrom(*store_).ok());
  EXPECT_EQ(c.InfoCount(), 0u);
  EXPECT_EQ(c.ContentCount(), 0u);
  EXPECT_EQ(c.Versions(), CacheVersions{});
}

TEST_F(CleanFileCacheStoreTest, SavedCacheIsFoundAgainUnderTheSameVersions) {
  const CacheVersions v1{"2026.12.01", "4.2.1"};
  std::vector<std::string> files;
  {
    // Room enough that no two of the 20 keys share a slot.
    CleanFileCache c(CleanCacheType::kOnDemand, 1'000'000, clock_);
    c.BindVersions(v1);
    for (int i = 0; i < 20; ++i) {
      files.push_back(Make("f" + std::to_string(i), i % 2 ? "text " + std::to_string(i)
                                                          : "%PDF-1.4 document " + std::to_string(i)));
      ASSERT_EQ(Learn(c, files.back()), CacheInsertResult::kInserted);
    }
    ASSERT_TRUE(c.WriteTo(*store_).ok());
  }
  EXPECT_TRUE(std::filesystem::exists(RecordPath("fcc-info-ds")));
  EXPECT_TRUE(std::filesystem::exists(RecordPath("fcc-hash-ds")));

  CleanFileCache back(CleanCacheType::kOnDemand, 1'000'000, clock_);
  ASSERT_TRUE(back.ReadFrom(*store_).ok());
  EXPECT_EQ(back.Versions(), v1);
  EXPECT_EQ(back.InfoCount(), 20u);
  EXPECT_EQ(back.ContentCount(), 10u);
  back.BindVersions(v1);
  for (const auto& f : files) EXPECT_TRUE(Hits(back, f)) << f;
  // A PDF copied elsewhere is still known by content after the reload.
  std::filesystem::copy_file(files[0], dir_.Path("pdf-copy"));
  EXPECT_TRUE(Hits(back, dir_.Path("pdf-copy")));
}

// A reloaded cache reads its saved keys in place; what it learns on top of
// them is saved with them, and the records it was loaded from may be
// replaced while it holds them.
TEST_F(CleanFileCacheStoreTest, ReloadedCacheLearnsAndSavesOnTopOfItsRecords) {
  const CacheVersions v{"2026.12.01", "4.2.1"};
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) files.push_back(Make("g" + std::to_string(i), "text " + std::to_string(i)));
  {
    CleanFileCache c(CleanCacheType::kRealTime, 1'000'000, clock_);
    c.BindVersions(v);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Learn(c, files[i]), CacheInsertResult::kInserted);
    ASSERT_TRUE(c.WriteTo(*store_).ok());
  }
  CleanFileCache back(CleanCacheType::kRealTime, 1'000'000, clock_);
  ASSERT_TRUE(back.ReadFrom(*store_).ok());
  back.BindVersions(v);
  for (int i = 20; i < 30; ++i) ASSERT_EQ(Learn(back, files[i]), CacheInsertResult::kInserted);
  EXPECT_EQ(back.InfoCount(), 30u);
  EXPECT_EQ(back.ContentCount(), 30u);
  ASSERT_TRUE(back.WriteTo(*store_).ok());
  for (const auto& f : files) EXPECT_TRUE(Hits(back, f)) << f;

  CleanFileCache again(CleanCacheType::kRealTime, 1'000'000, clock_);
  ASSERT_TRUE(again.ReadFrom(*store_).ok());
  again.BindVersions(v);
  EXPECT_EQ(again.InfoCount(), 30u);
  for (const auto& f : files) EXPECT_TRUE(Hits(again, f)) << f;
}

// New definitions may detect what the old ones passed: results saved under
// other versions are dropped when the engine's versions are bound.
TEST_F(CleanFileCacheStoreTest, OtherVersionsDropTheSavedCache) {
  const CacheVersions saved{"2026.12.01", "4.2.1"};
  const std::string p = Make("f", "clean under the old definitions");
  {
    CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
    c.BindVersions(saved);
    ASSERT_EQ(Learn(c, p), CacheInsertResult::kInserted);
    ASSERT_TRUE(c.WriteTo(*store_).ok());
  }
  const CacheVersions others[] = {{"2026.12.02", "4.2.1"}, {"2026.12.01", "4.3.0"}, {}};
  for (const CacheVersions& v : others) {
    CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
    ASSERT_TRUE(c.ReadFrom(*store_).ok());
    ASSERT_TRUE(Hits(c, p));
    c.BindVersions(v);
    EXPECT_FALSE(Hits(c, p)) << v.definitions << " " << v.engine;
    EXPECT_EQ(c.InfoCount(), 0u);
    EXPECT_EQ(c.Versions(), v);
  }
}

TEST_F(CleanFileCacheStoreTest, EmptyCacheRemovesItsStaleRecords) {
  const std::string p = Make("f", "bytes");
  CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
  ASSERT_EQ(Learn(c, p), CacheInsertResult::kInserted);
  ASSERT_TRUE(c.WriteTo(*store_).ok());
  ASSERT_TRUE(std::filesystem::exists(RecordPath("fcc-info")));
  c.Reset();
  ASSERT_TRUE(c.WriteTo(*store_).ok());
  EXPECT_FALSE(std::filesystem::exists(RecordPath("fcc-info")));
  EXPECT_FALSE(std::filesystem::exists(RecordPath("fcc-hash")));
}

TEST_F(CleanFileCacheStoreTest, DamagedRecordsLoadEmptyWithAnError) {
  const std::string p = Make("f", "bytes");
  {
    CleanFileCache c(CleanCacheType::kRealTime, 1000, clock_);
    ASSERT_EQ(Learn(c, p), CacheInsertResult::kInserted);
    ASSERT_TRUE(c.WriteTo(*store_).ok());
  }
  const std::string good_info = base::testing::ReadFile(RecordPath("fcc-info"));
  const std::string good_hash = base::testing::ReadFile(RecordPath("fcc-hash"));
  struct Case {
    const char* name;
    std::string info;  // the bytes put in place of the info record
    const char* error;
  };
  std::string flipped = good_info;
  flipped[flipped.size() / 2] ^= 0x10;
  const Case cases[] = {
      {"garbage", "not a cache at all, just text", "fcc-info: corrupt clean-file cache record: truncated"},
      {"bit flip", flipped, "fcc-info: corrupt clean-file cache record: checksum mismatch"},
      {"cut short", good_info.substr(0, good_info.size() - 3),
       "fcc-info: corrupt clean-file cache record: checksum mismatch"},
      {"content record in its place", good_hash, "fcc-info: record of another cache"},
  };
  for (const Case& c : cases) {
    WriteFile(RecordPath("fcc-info"), c.info);
    CleanFileCache cache(CleanCacheType::kRealTime, 1000, clock_);
    base::Error err = cache.ReadFrom(*store_);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(cache.InfoCount(), 0u) << c.name;
    // The sound record still loads.
    EXPECT_EQ(cache.ContentCount(), 1u) << c.name;
  }
  // A record of another kind is refused the same way.
  WriteFile(RecordPath("fcc-info-ds"), good_info);
  CleanFileCache ds(CleanCacheType::kOnDemand, 1000, clock_);
  EXPECT_EQ(ds.ReadFrom(*store_).Text(), "fcc-info-ds: record of another cache");
  EXPECT_EQ(ds.InfoCount(), 0u);
}

TEST_F(CleanFileCacheStoreTest, RecordsOfTwoVersionsKeepTheInformationOnly) {
  const std::string p = Make("f", "bytes");
  CleanFileCache a(CleanCacheType::kRealTime, 1000, clock_);
  a.BindVersions({"d1", "e1"});
  ASSERT_EQ(Learn(a, p), CacheInsertResult::kInserted);
  ASSERT_TRUE(a.WriteTo(*store_).ok());
  const std::string info_v1 = base::testing::ReadFile(RecordPath("fcc-info"));
  a.BindVersions({"d2", "e1"});
  ASSERT_EQ(Learn(a, p), CacheInsertResult::kInserted);
  ASSERT_TRUE(a.WriteTo(*store_).ok());
  WriteFile(RecordPath("fcc-info"), info_v1);

  CleanFileCache b(CleanCacheType::kRealTime, 1000, clock_);
  ASSERT_TRUE(b.ReadFrom(*store_).ok());
  EXPECT_EQ(b.Versions(), (CacheVersions{"d1", "e1"}));
  EXPECT_EQ(b.InfoCount(), 1u);
  EXPECT_EQ(b.ContentCount(), 0u);
}

}  // namespace
}  // namespace tavro::services
