// libqxquar driven through its C entry points, loaded by path from the build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "engine/qxquar/quar_lib_for_test.h"

namespace tavro::qxquar {
namespace {

using testing::Exists;
using testing::QuarLib;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Drives libqxquar through its C calls and checks both the returned statuses and what is on disc.
// Each test starts with its own scratch folder, a loaded library and an open store in the
// "quarantine" subfolder. The files to be quarantined stand beside that subfolder, so a test can
// compare what leaves one place with what appears in the other. Many tests finish by listing the
// ids, which shows whether a refused call left the store as it was.
constexpr char kEicar[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high half of the byte comes first: 0x3f gives '3', then 'f'.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class QxQuarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Must come before Open, which calls through the pointers resolved here.
    ASSERT_NO_FATAL_FAILURE(q_.Load());
    folder_ = tmp_.Sub("quarantine");
    store_ = q_.Open(folder_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, and then there may be no store to close.
    if (store_ != nullptr) {
      EXPECT_EQ(q_.Delete(store_), QUAR_OK);
    }
  }

  // Quarantines a new file with `content`; returns the entry id.
  std::string Add(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = tmp_.Sub(name);
    WriteFile(path, content);
    // Set after writing, so the umask has no say in the final mode.
    chmod(path.c_str(), mode);
    QuarData* d = nullptr;
    EXPECT_EQ(q_.AddFile(store_, path.c_str(), "EICAR-Test-File", 3, 0, nullptr, &d), QUAR_OK);
    // The expectation above does not stop the test, so a failed add must not reach the record.
    if (d == nullptr) return "";
    // Copied before the release, after which the record may no longer be read.
    std::string id = d->quarId;
    EXPECT_EQ(q_.ReleaseData(store_, d), QUAR_OK);
    return id;
  }

  std::vector<std::string> ListIds() {
    QUAR_ENUM_HANDLE en = nullptr;
    EXPECT_EQ(q_.EnumCreate(store_, &en), QUAR_OK);
    std::vector<std::string> ids;
    QuarData* d = nullptr;
    QUAR_STATUS s;
    while ((s = q_.EnumNext(en, &d)) == QUAR_OK) {
      ids.push_back(d->quarId);
      q_.ReleaseData(store_, d);
    }
    // Tells a complete walk from one cut short by an error, which would otherwise pass as a
    // shorter list.
    EXPECT_EQ(s, QUAR_NO_MORE_ENTRIES);
    EXPECT_EQ(q_.EnumDelete(store_, en), QUAR_OK);
    return ids;
  }

  // Declared first and therefore destroyed last, after the library.
  TempDir tmp_;
  QuarLib q_;
  std::string folder_;
  QUAR_HANDLE store_ = nullptr;
};

TEST_F(QxQuarTest, FolderIsPrivateAndKeyKeptBesideTheStore) {
  struct stat st;
  // No file has been added yet: opening the store is enough to create the folder and the key.
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder_ + "/.qxkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(QxQuarTest, AddMovesTheFileAndNeutralisesIt) {
  std::string path = tmp_.Sub("invoice.pdf");
  WriteFile(path, kEicar);
  chmod(path.c_str(), 0640);
  // Taken before the add, because the file is gone afterwards.
  struct stat orig;
  ASSERT_EQ(stat(path.c_str(), &orig), 0);
  // Together with the time read after the add, this brackets the recorded quarantine time.
  time_t before = time(nullptr);
  QuarData* d = nullptr;
  ASSERT_EQ(q_.AddFile(store_, path.c_str(), "EICAR-Test-File", 3, 0, nullptr, &d), QUAR_OK);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(Exists(path));

  // This is the size of the record itself; the content's length is in fileSize.
  EXPECT_EQ(d->size, sizeof(QuarData));
  EXPECT_EQ(strlen(d->quarId), 32u);
  EXPECT_STREQ(d->path, path.c_str());
  EXPECT_STREQ(d->threatName, "EICAR-Test-File");
  EXPECT_EQ(d->scanStatus, 3);
  EXPECT_EQ(d->uScanTypeFlags, 0u);
  EXPECT_GE(d->quarantineTime, before);
  EXPECT_LE(d->quarantineTime, time(nullptr));
  // The first time is the modification time, in whole seconds.
  EXPECT_EQ(d->times[0], orig.st_mtim.tv_sec);
  EXPECT_EQ(d->fileSize, strlen(kEicar));
  EXPECT_EQ(d->fileHash, Sha256Hex(kEicar));
  // The whole mode is kept, file type included: for this file 0100640, not just 0640.
  EXPECT_EQ(d->st_mode, orig.st_mode);
  EXPECT_EQ(d->dirSeparator, '/');
  EXPECT_EQ(d->extraData, nullptr);
  EXPECT_EQ(d->extraDataSize, 0u);
  EXPECT_EQ(d->dataEx, nullptr);
  // The owner is recorded as the decimal text of the uid.
  EXPECT_EQ(std::string(d->userSid), std::to_string(orig.st_uid));

  // Nothing in the store holds the original bytes.
  std::string id = d->quarId;
  std::string stored = ReadFile(folder_ + "/" + id + ".dat");
  // The stored form is 8 + 12 + 16 = 36 bytes longer than the content, so these 68 bytes take 104.
  EXPECT_EQ(stored.size(), strlen(kEicar) + 8 + 12 + 16);
  EXPECT_EQ(stored.find("EICAR"), std::string::npos);
  // Position 0 means that the metadata begins with these lines, not merely that it contains them.
  EXPECT_EQ(ReadFile(folder_ + "/" + id + ".meta").find("qxquar-meta 1\nid " + id + "\n"), 0u);
  EXPECT_EQ(q_.ReleaseData(store_, d), QUAR_OK);
}

TEST_F(QxQuarTest, IdsAreRandom) {
  std::set<std::string> ids;
  // The content is the same each time, so an id derived from it alone would repeat and leave fewer
  // than 5 in the set.
  for (int i = 0; i < 5; ++i) ids.insert(Add("f" + std::to_string(i), "x"));
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(QxQuarTest, AddRefusals) {
  std::string dir = tmp_.Sub("dir");
  mkdir(dir.c_str(), 0755);
  std::string target = tmp_.Sub("target");
  WriteFile(target, "keep");
  std::string link = tmp_.Sub("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A missing file and a missing parent folder get the same answer. A folder and a link do exist
  // but are refused as such. The name of 300 characters is longer than common file systems allow,
  // and counts as not found.
  struct Case {
    std::string path;
    QUAR_STATUS want;
  } cases[] = {
      {tmp_.Sub("missing"), QUAR_E_PATH_NOT_FOUND},
      {tmp_.Sub("missing/below"), QUAR_E_PATH_NOT_FOUND},
      {dir, QUAR_E_ACCESS_DENIED},
      {link, QUAR_E_ACCESS_DENIED},
      {tmp_.path() + "/", QUAR_E_PATH_NOT_FOUND},
      {tmp_.Sub(std::string(300, 'n')), QUAR_E_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    QuarData* d = nullptr;
    EXPECT_EQ(q_.AddFile(store_, c.path.c_str(), "t", 3, 0, nullptr, &d), c.want) << c.path;
    // A refused add hands out no record, so there is nothing to release.
    EXPECT_EQ(d, nullptr);
  }
  // Neither the link nor the file it points to was touched.
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(ListIds().empty());
}

TEST_F(QxQuarTest, ExtraDataRoundTrip) {
  std::string id = Add("a.pdf", "%PDF-1.4");
  const std::string meta = R"({"ext":"pdf","type":"application/pdf"})";
  // The length is passed without a terminator, so the data may be any bytes.
  ASSERT_EQ(q_.SetExtraData(store_, id.c_str(), meta.data(), static_cast<int32_t>(meta.size())),
            QUAR_OK);
  QuarData* d = nullptr;
  ASSERT_EQ(q_.GetData(store_, id.c_str(), &d), QUAR_OK);
  ASSERT_EQ(d->extraDataSize, meta.size());
  // Built from pointer and length, because the data need not end with a zero byte.
  EXPECT_EQ(std::string(static_cast<const char*>(d->extraData), d->extraDataSize), meta);
  EXPECT_EQ(q_.ReleaseData(store_, d), QUAR_OK);

  // These three are refused before the data is read, so a size far larger than the two-byte
  // literal does no harm here.
  EXPECT_EQ(q_.SetExtraData(store_, id.c_str(), "{}", -1), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.SetExtraData(store_, id.c_str(), nullptr, 2), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.SetExtraData(store_, id.c_str(), "{}", QUAR_MAX_EXTRA_DATA + 1),
            QUAR_E_INVALID_PARAMETER);
}

TEST_F(QxQuarTest, ListReturnsEveryEntryThenNoMore) {
  EXPECT_TRUE(ListIds().empty());
  std::set<std::string> want = {Add("a", "1"), Add("b", "2"), Add("c", "3")};
  auto got = ListIds();
  // Compared as sets, since the order of the walk is not part of the contract tested here.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  // Catches an entry listed twice, which the set would hide.
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(QxQuarTest, RestorePutsTheFileBackAndDropsTheEntry) {
  std::string id = Add("doc.txt", kEicar, 0640);
  std::string dest = tmp_.Sub("doc.txt");
  ASSERT_EQ(q_.RestoreFile(store_, id.c_str(), dest.c_str(), QUAR_RESTORE_MOVE, nullptr), QUAR_OK);
  EXPECT_EQ(ReadFile(dest), kEicar);
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  // The mode given to Add comes back with the file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  QuarData* d = nullptr;
  EXPECT_EQ(q_.GetData(store_, id.c_str(), &d), QUAR_E_PATH_NOT_FOUND);
  // The content file must go as well, not only the metadata that GetData needs.
  EXPECT_FALSE(Exists(folder_ + "/" + id + ".dat"));
}

TEST_F(QxQuarTest, CopyKeepsTheEntry) {
  std::string id = Add("doc.txt", "payload");
  std::string dest = tmp_.Sub("copy.txt");
  ASSERT_EQ(q_.RestoreFile(store_, id.c_str(), dest.c_str(), QUAR_RESTORE_COPY, nullptr), QUAR_OK);
  EXPECT_EQ(ReadFile(dest), "payload");
  EXPECT_EQ(ListIds(), std::vector<std::string>{id});
}

TEST_F(QxQuarTest, RestoreAndCopyNeverOverwriteNorFollowLinks) {
  std::string id = Add("doc.txt", "payload");
  std::string existing = tmp_.Sub("existing");
  WriteFile(existing, "mine");
  std::string victim = tmp_.Sub("victim");
  WriteFile(victim, "victim");
  std::string link = tmp_.Sub("link");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // Creating a file through this link would make its target appear, which is checked at the end.
  std::string dangling = tmp_.Sub("dangling");
  std::string dangling_target = tmp_.Sub("created-through-link");
  ASSERT_EQ(symlink(dangling_target.c_str(), dangling.c_str()), 0);

  // A link counts as an existing name wherever it points, even to nothing. The empty destination
  // passes the entry point's null check and is then refused as a path that is not there.
  struct Case {
    std::string dest;
    QUAR_STATUS want;
  } cases[] = {
      {existing, QUAR_E_ALREADY_EXISTS},
      {link, QUAR_E_ALREADY_EXISTS},
      {dangling, QUAR_E_ALREADY_EXISTS},
      {tmp_.Sub("no/such/dir/f"), QUAR_E_PATH_NOT_FOUND},
      {"", QUAR_E_PATH_NOT_FOUND},
  };
  // The same id serves all 10 calls, so a refused move must not drop the entry either.
  for (int flags : {QUAR_RESTORE_COPY, QUAR_RESTORE_MOVE}) {
    for (const auto& c : cases) {
      EXPECT_EQ(q_.RestoreFile(store_, id.c_str(), c.dest.c_str(), flags, nullptr), c.want)
          << c.dest << " flags " << flags;
    }
  }
  EXPECT_EQ(ReadFile(existing), "mine");
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_FALSE(Exists(dangling_target));
  EXPECT_EQ(ListIds(), std::vector<std::string>{id});
}

TEST_F(QxQuarTest, RemoveDeletesTheEntryOnce) {
  std::string id = Add("doc.txt", "payload");
  std::string former = tmp_.Sub("doc.txt");
  // Deleting ignores the destination, so the file must not reappear at its former path.
  EXPECT_EQ(q_.RestoreFile(store_, id.c_str(), former.c_str(), QUAR_RESTORE_DELETE, nullptr), QUAR_OK);
  EXPECT_FALSE(Exists(former));
  EXPECT_TRUE(ListIds().empty());
  // The entry is gone, so a second delete is answered like any unknown id.
  EXPECT_EQ(q_.RestoreFile(store_, id.c_str(), former.c_str(), QUAR_RESTORE_DELETE, nullptr),
            QUAR_E_PATH_NOT_FOUND);
}

TEST_F(QxQuarTest, UnknownFlagsRefused) {
  std::string id = Add("doc.txt", "payload");
  // None of these is one of the three restore modes; zero and a negative value are among them.
  for (int flags : {0, 3, 5, 8, -1}) {
    EXPECT_EQ(q_.RestoreFile(store_, id.c_str(), tmp_.Sub("x").c_str(), flags, nullptr),
              QUAR_E_INVALID_PARAMETER);
  }
  // A refused call must not have deleted the entry.
  EXPECT_EQ(ListIds().size(), 1u);
}

TEST_F(QxQuarTest, PruneStyleDeletionFromInsideTheWalk) {
  for (int i = 0; i < 6; ++i) Add("f" + std::to_string(i), "x");
  QUAR_ENUM_HANDLE en = nullptr;
  ASSERT_EQ(q_.EnumCreate(store_, &en), QUAR_OK);
  QuarData* d = nullptr;
  int visited = 0;
  QUAR_STATUS s;
  while ((s = q_.EnumNext(en, &d)) == QUAR_OK) {
    ++visited;
    // The record stays readable after its entry is deleted and still has to be released.
    EXPECT_EQ(q_.RestoreFile(store_, d->quarId, d->path, QUAR_RESTORE_DELETE, nullptr), QUAR_OK);
    q_.ReleaseData(store_, d);
  }
  EXPECT_EQ(s, QUAR_NO_MORE_ENTRIES);
  // The ids were listed when the walk was created, so deleting along the way neither skips nor
  // repeats an entry.
  EXPECT_EQ(visited, 6);
  EXPECT_EQ(q_.EnumDelete(store_, en), QUAR_OK);
  EXPECT_TRUE(ListIds().empty());
}

TEST_F(QxQuarTest, EntriesDeletedBeforeTheirTurnAreSkipped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Add("f" + std::to_string(i), "x"));
  QUAR_ENUM_HANDLE en = nullptr;
  ASSERT_EQ(q_.EnumCreate(store_, &en), QUAR_OK);
  // The enumeration already holds these four ids when their entries are deleted.
  for (const auto& id : ids) {
    ASSERT_EQ(q_.RestoreFile(store_, id.c_str(), "", QUAR_RESTORE_DELETE, nullptr), QUAR_OK);
  }
  QuarData* d = nullptr;
  // This single call steps over all four ids and reports the end, not an error for the missing
  // entries.
  EXPECT_EQ(q_.EnumNext(en, &d), QUAR_NO_MORE_ENTRIES);
  EXPECT_EQ(q_.EnumDelete(store_, en), QUAR_OK);
}

// A text that is no id of the store names no entry: it is answered as an
// unknown id is, and never used to reach a file.
TEST_F(QxQuarTest, IdsThatAreNotStoreIdsAreRefused) {
  std::string id = Add("doc.txt", "payload");
  // A file beside the store that a path-like id would reach.
  WriteFile(tmp_.Sub("outside.meta"), "x");
  // Besides the path-like texts there are near misses of a real id: 31 characters, capital
  // letters, 33 characters, and the right length of 32 but with a slash in it. With ".meta"
  // appended, "../outside" would name the file made above.
  const char* bad[] = {"",
                       "..",
                       "../outside",
                       "a/b",
                       "/etc/passwd",
                       "../quarantine/.qxkey",
                       "0123456789abcdef0123456789abcde",
                       "0123456789ABCDEF0123456789ABCDEF",
                       "0123456789abcdef0123456789abcdef0",
                       "0123456789abcdef/123456789abcdef"};
  for (const char* b : bad) {
    QuarData* d = nullptr;
    EXPECT_EQ(q_.GetData(store_, b, &d), QUAR_E_PATH_NOT_FOUND) << b;
    EXPECT_EQ(q_.SetExtraData(store_, b, "{}", 2), QUAR_E_PATH_NOT_FOUND) << b;
    // Every mode is tried, because each would do something else with a file it reached: read it,
    // remove it, or both.
    for (int flags : {QUAR_RESTORE_COPY, QUAR_RESTORE_DELETE, QUAR_RESTORE_MOVE}) {
      EXPECT_EQ(q_.RestoreFile(store_, b, tmp_.Sub("out").c_str(), flags, nullptr),
                QUAR_E_PATH_NOT_FOUND)
          << b;
    }
  }
  QuarData* d = nullptr;
  // Null is a missing argument and not an unknown id, so its status differs.
  EXPECT_EQ(q_.GetData(store_, nullptr, &d), QUAR_E_INVALID_PARAMETER);
  // Well formed but naming no entry: the same answer as for the malformed texts.
  EXPECT_EQ(q_.GetData(store_, "0123456789abcdef0123456789abcdef", &d), QUAR_E_PATH_NOT_FOUND);
  EXPECT_TRUE(Exists(tmp_.Sub("outside.meta")));
  EXPECT_FALSE(Exists(tmp_.Sub("out")));
  EXPECT_EQ(ListIds(), std::vector<std::string>{id});
}

TEST_F(QxQuarTest, DamagedContentIsNotHandedOut) {
  std::string id = Add("doc.txt", "payload bytes");
  std::string dat = folder_ + "/" + id + ".dat";
  std::string stored = ReadFile(dat);
  // Flips one bit of byte 22, past the first 8 + 12 bytes. The length stays the same, so a size
  // check alone would not notice.
  stored[8 + 12 + 2] ^= 1;
  WriteFile(dat, stored);
  std::string dest = tmp_.Sub("out");
  EXPECT_EQ(q_.RestoreFile(store_, id.c_str(), dest.c_str(), QUAR_RESTORE_COPY, nullptr), QUAR_E_IO);
  // The damage must be found before anything appears under the destination's name.
  EXPECT_FALSE(Exists(dest));

  // A damaged metadata file makes the entry unreadable, not the store.
  WriteFile(folder_ + "/" + id + ".meta", "qxquar-meta 1\nid nonsense\n");
  QuarData* d = nullptr;
  // Asked for by id, the damaged entry gives an error, while a listing leaves it out and still
  // ends normally.
  EXPECT_EQ(q_.GetData(store_, id.c_str(), &d), QUAR_E_IO);
  EXPECT_TRUE(ListIds().empty());
}

TEST_F(QxQuarTest, SecondStoreOnTheFolderReadsTheEntries) {
  std::string id = Add("doc.txt", "payload");
  // A second handle on the same folder shares nothing with the first but the files, so the entry
  // and its key must be readable from disc.
  QUAR_HANDLE other = q_.Open(folder_);
  std::string dest = tmp_.Sub("back");
  EXPECT_EQ(q_.RestoreFile(other, id.c_str(), dest.c_str(), QUAR_RESTORE_MOVE, nullptr), QUAR_OK);
  EXPECT_EQ(ReadFile(dest), "payload");
  EXPECT_EQ(q_.Delete(other), QUAR_OK);
}

TEST_F(QxQuarTest, FileSizeLimit) {
  ASSERT_EQ(q_.SetStringOption(store_, QUAR_OPT_MAX_STORAGE, "10"), QUAR_OK);
  // The limit is per file: files at the limit keep being taken.
  Add("a", "0123456789");
  // Two files of 10 bytes make 20 in the store, which a limit on the total would refuse.
  Add("b", "0123456789");
  std::string path = tmp_.Sub("c");
  // 11 bytes, one over the limit.
  WriteFile(path, "0123456789A");
  QuarData* d = nullptr;
  EXPECT_EQ(q_.AddFile(store_, path.c_str(), "t", 3, 0, nullptr, &d), QUAR_E_MAX_STORAGE);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ListIds().size(), 2u);
  // Text that is not a number is refused.
  EXPECT_EQ(q_.SetStringOption(store_, QUAR_OPT_MAX_STORAGE, "ten"), QUAR_E_INVALID_PARAMETER);
  // "0" lifts the limit, so the file refused above is now taken.
  EXPECT_EQ(q_.SetStringOption(store_, QUAR_OPT_MAX_STORAGE, "0"), QUAR_OK);
  EXPECT_EQ(q_.AddFile(store_, path.c_str(), "t", 3, 0, nullptr, &d), QUAR_OK);
  q_.ReleaseData(store_, d);
}

// Names in the store folder other than the key.
std::vector<std::string> StoreFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string n = e.path().filename();
    // Opening the store creates the key, so it does not count as something left behind by an add.
    if (n != ".qxkey") names.push_back(n);
  }
  return names;
}

// A sparse file costs no space of its own but would cost its whole apparent
// size in the store: it is refused before anything is copied, whether by
// the size limit or by the free space it would leave.
TEST_F(QxQuarTest, SparseFilesAreRefusedBeforeAnythingIsCopied) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(folder_.c_str(), &vfs), 0);
  // Blocks available to ordinary users times the fragment size, which is the unit statvfs counts
  // them in.
  const off_t free_bytes = static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize);
  // The first two cases exceed a limit of 1048576 bytes, one of them by a single byte. The last
  // two lift the limit with "0", so that only the check of the free space can refuse them.
  struct Case {
    const char* name;
    const char* limit;
    off_t size;
    QUAR_STATUS want;
  } cases[] = {
      {"above the limit", "1048576", off_t{1} << 30, QUAR_E_MAX_STORAGE},
      {"just above the limit", "1048576", 1048577, QUAR_E_MAX_STORAGE},
      {"all the free space", "0", free_bytes, QUAR_E_NOT_ENOUGH_SPACE},
      {"beyond the free space", "0", free_bytes + (off_t{1} << 40), QUAR_E_NOT_ENOUGH_SPACE},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(q_.SetStringOption(store_, QUAR_OPT_MAX_STORAGE, c.limit), QUAR_OK);
    std::string path = tmp_.Sub("sparse");
    {
      base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      ASSERT_TRUE(fd.valid());
      // Sets the apparent size without writing data, so even a size beyond the free space can be
      // made.
      ASSERT_EQ(ftruncate(fd.get(), c.size), 0) << c.name;
    }
    QuarData* d = nullptr;
    EXPECT_EQ(q_.AddFile(store_, path.c_str(), "t", 3, 0, nullptr, &d), c.want) << c.name;
    EXPECT_EQ(d, nullptr);
    // Not even a partly written file may remain in the store.
    EXPECT_TRUE(StoreFiles(folder_).empty()) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_size, c.size);
  }
  // Within the limit a sparse file is taken as any other.
  ASSERT_EQ(q_.SetStringOption(store_, QUAR_OPT_MAX_STORAGE, "1048576"), QUAR_OK);
  std::string path = tmp_.Sub("small-sparse");
  WriteFile(path, "");
  // Exactly the limit, which is still allowed; one byte more was refused above.
  ASSERT_EQ(truncate(path.c_str(), 1048576), 0);
  QuarData* d = nullptr;
  ASSERT_EQ(q_.AddFile(store_, path.c_str(), "t", 3, 0, nullptr, &d), QUAR_OK);
  EXPECT_EQ(d->fileSize, 1048576u);
  q_.ReleaseData(store_, d);
}

// Quarantining as root a file whose folder the user controls: the user
// swaps the folder for a link to a folder of root's. The store acts on the
// folder it resolved, never through the link.
TEST_F(QxQuarTest, AddNeverActsThroughALinkedFolder) {
  mkdir(tmp_.Sub("user").c_str(), 0755);
  mkdir(tmp_.Sub("user/d").c_str(), 0755);
  mkdir(tmp_.Sub("root").c_str(), 0700);
  std::string root_file = tmp_.Sub("root/f");
  WriteFile(root_file, "root's");
  ASSERT_EQ(symlink(tmp_.Sub("root").c_str(), tmp_.Sub("user/link").c_str()), 0);
  WriteFile(tmp_.Sub("user/d/f"), "infected");

  QuarData* d = nullptr;
  // The link is a folder on the way to the file, not the file itself, and it is refused all the
  // same.
  EXPECT_EQ(q_.AddFile(store_, tmp_.Sub("user/link/f").c_str(), "t", 3, 0, nullptr, &d),
            QUAR_E_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(root_file), "root's");
  EXPECT_TRUE(ListIds().empty());
}

// Restoring as root into a folder that the user replaced by a link to a
// folder of root's after the file was quarantined.
TEST_F(QxQuarTest, RestoreNeverWritesThroughALinkedFolder) {
  mkdir(tmp_.Sub("user").c_str(), 0755);
  mkdir(tmp_.Sub("root").c_str(), 0700);
  std::string id = Add("user/f", "user content");
  // Works only because Add took the file out and left the folder empty.
  ASSERT_EQ(rmdir(tmp_.Sub("user").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.Sub("root").c_str(), tmp_.Sub("user").c_str()), 0);
  // The refused copy and the refused move must both keep the entry, so one id serves for both.
  for (int flags : {QUAR_RESTORE_COPY, QUAR_RESTORE_MOVE}) {
    EXPECT_EQ(q_.RestoreFile(store_, id.c_str(), tmp_.Sub("user/f").c_str(), flags, nullptr),
              QUAR_E_ACCESS_DENIED);
  }
  // Covers temporary files as well as the restored name.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("root")));
  EXPECT_EQ(ListIds(), std::vector<std::string>{id});
}

TEST_F(QxQuarTest, RestoreGivesBackOwnerAndPermissionBits) {
  // The read, write and execute bits come back, while the set-user-id and set-group-id bits are
  // dropped: 04755 returns as 0755 and 02750 as 0750.
  struct Case {
    mode_t mode;
    mode_t want;
  } cases[] = {{0640, 0640}, {0604, 0604}, {0755, 0755}, {04755, 0755}, {02750, 0750}};
  // As root the file goes back to its former owner; otherwise to the caller.
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  for (const Case& c : cases) {
    std::string path = tmp_.Sub("owned");
    WriteFile(path, "x");
    // A group of -1 leaves the group alone. The mode is set after this call, because changing the
    // owner can clear the set-id bits.
    ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    QuarData* d = nullptr;
    ASSERT_EQ(q_.AddFile(store_, path.c_str(), "t", 3, 0, nullptr, &d), QUAR_OK);
    std::string id = d->quarId;
    q_.ReleaseData(store_, d);
    ASSERT_EQ(q_.RestoreFile(store_, id.c_str(), path.c_str(), QUAR_RESTORE_MOVE, nullptr), QUAR_OK);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The wider mask is needed: with 0777 a set-id bit that came back would go unseen.
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.mode;
    EXPECT_EQ(st.st_uid, owner);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  // Nothing but the restored files was left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    // Searching backwards from position 0 can match only at the start, so 0 would mean that the
    // name begins with this prefix.
    EXPECT_NE(e.path().filename().string().rfind(".qxrestore-", 0), 0u) << e.path();
  }
}

// A FIFO in an entry's place would hold every enumeration, and the store's
// lock with it, until something wrote to it.
TEST_F(QxQuarTest, EntriesThatAreNotRegularFilesAreSkipped) {
  std::string id = Add("doc.txt", "payload");
  // Has the form of a real id, so it passes the id check and the kind of file is what decides.
  const std::string fifo_id = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(mkfifo((folder_ + "/" + fifo_id + ".meta").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder_ + "/fedcba9876543210fedcba9876543210.meta").c_str(), 0700), 0);
  EXPECT_EQ(ListIds(), std::vector<std::string>{id});
  QuarData* d = nullptr;
  // Something does stand under this id, so the answer is a read error and not an unknown id. The
  // call must also return at once, although opening a FIFO for reading normally waits for a
  // writer.
  EXPECT_EQ(q_.GetData(store_, fifo_id.c_str(), &d), QUAR_E_IO);
  EXPECT_EQ(q_.SetExtraData(store_, fifo_id.c_str(), "{}", 2), QUAR_E_IO);
}

TEST_F(QxQuarTest, ExistingFolderIsMadePrivate) {
  std::string folder = tmp_.Sub("loose");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // mkdir's mode is subject to the umask, so the loose mode is set explicitly.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  // As root the folder is first given to another user, so the check below shows that the store
  // takes it over.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  }
  QUAR_HANDLE h = q_.Open(folder);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(q_.Delete(h), QUAR_OK);

  // A link in the folder's place is not taken for the folder.
  std::string link = tmp_.Sub("link");
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  // The store is created by hand here, because Open expects setting the folder to succeed.
  QuarCreateParams params{8, 0};
  ASSERT_EQ(q_.CreateEx(&h, &params), QUAR_OK);
  // Any refusal will do; the exact status is left open.
  EXPECT_NE(q_.SetStringOption(h, QUAR_OPT_FOLDER, link.c_str()), QUAR_OK);
  EXPECT_EQ(q_.Delete(h), QUAR_OK);
}

TEST_F(QxQuarTest, HandlesAndRecordsAreChecked) {
  std::string id = Add("doc.txt", "payload");
  QuarData* d = nullptr;
  ASSERT_EQ(q_.GetData(store_, id.c_str(), &d), QUAR_OK);
  EXPECT_EQ(q_.ReleaseData(store_, d), QUAR_OK);
  // The record was released just above, so the store no longer accepts it.
  EXPECT_EQ(q_.ReleaseData(store_, d), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.ReleaseData(store_, nullptr), QUAR_E_INVALID_PARAMETER);

  // The size differs from that of the struct, so the call is refused even though the flags are
  // valid.
  QuarCreateParams bad{16, 0};
  QUAR_HANDLE h = nullptr;
  EXPECT_EQ(q_.CreateEx(&h, &bad), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.CreateEx(&h, nullptr), QUAR_E_INVALID_PARAMETER);

  QUAR_HANDLE unset = nullptr;
  QuarCreateParams params{8, 0};
  // This handle is live but has no folder yet, so a read through it is a bad parameter rather than
  // an unknown id.
  ASSERT_EQ(q_.CreateEx(&unset, &params), QUAR_OK);
  EXPECT_EQ(q_.SetStringOption(unset, 99, "x"), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.GetData(unset, id.c_str(), &d), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.Delete(unset), QUAR_OK);
  // A closed handle is refused rather than used.
  EXPECT_EQ(q_.GetData(unset, id.c_str(), &d), QUAR_E_INVALID_PARAMETER);
  // The first Delete removed the handle from the registry, so the second finds nothing to close.
  EXPECT_EQ(q_.Delete(unset), QUAR_E_INVALID_PARAMETER);
}

TEST_F(QxQuarTest, FolderOptionErrors) {
  QUAR_HANDLE h = nullptr;
  QuarCreateParams params{8, 0};
  ASSERT_EQ(q_.CreateEx(&h, &params), QUAR_OK);
  std::string file = tmp_.Sub("file");
  WriteFile(file, "x");
  // The store's folder is created when missing, but its parent must already exist.
  EXPECT_EQ(q_.SetStringOption(h, QUAR_OPT_FOLDER, tmp_.Sub("no/parent").c_str()),
            QUAR_E_PATH_NOT_FOUND);
  // A plain file in the folder's place is answered like a missing path.
  EXPECT_EQ(q_.SetStringOption(h, QUAR_OPT_FOLDER, file.c_str()), QUAR_E_PATH_NOT_FOUND);
  // Null is stopped at the entry point and the empty text further in, yet both get the same
  // status.
  EXPECT_EQ(q_.SetStringOption(h, QUAR_OPT_FOLDER, ""), QUAR_E_INVALID_PARAMETER);
  EXPECT_EQ(q_.SetStringOption(h, QUAR_OPT_FOLDER, nullptr), QUAR_E_INVALID_PARAMETER);
  // Failed options leave the handle valid, so it still has to be closed.
  EXPECT_EQ(q_.Delete(h), QUAR_OK);
}

}  // namespace
}  // namespace tavro::qxquar
