/*
 * Runs the file-system store against a real temporary directory and checks both what its calls
 * return and which files they leave behind. The fixture opens a fresh store for each test. Tests
 * mostly write through Save and then read back through Get, List or ViewRaw, or look at the area
 * folders directly. Some plant files by hand to reach states that Save does not produce. Two tests
 * fork, one to die in the middle of a save and one to drop root rights, and the parent judges the
 * child by its wait status.
 */
#include "tavro/storage/fs_storage.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "tavro/storage/test_record.h"

namespace tavro::storage {
namespace {

namespace fs = std::filesystem;

using base::testing::ReadFile;
using base::testing::WriteFile;

// The name holds characters that need escaping in the stored JSON, the second entry is all
// defaults, and 0.75 is exact in binary, so a round trip can be compared with plain equality.
TestRecord Sample() {
  TestRecord r;
  r.name = "weekly <full> & quick";
  r.count = 3;
  r.ratio = 0.75;
  r.entries = {{"/Users/a/b.dmg", 1024, true}, {}};
  return r;
}

class FsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store sits one level below the root, which leaves room for files outside it that tests
    // can plant and watch.
    location_ = root_ + "/store";
    auto s = NewFsStorage(location_, log::Logger());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(s).value();
  }

  // Dereferences the name without checking it, so t must be a known area.
  std::string Area(StoreType t) { return location_ + "/" + *StoreTypeName(t); }
  // Every path under the test root, to show what an operation touched.
  std::set<std::string> Tree() {
    // A sorted set makes two snapshots comparable whatever order the directory iterator yields. It
    // holds paths only, so changed contents do not show.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(e.path().string());
    return out;
  }

  // Declaration order matters: root_ is initialised from tmp_, and members are destroyed in
  // reverse, so store_ goes away before the directory object it lives under.
  base::testing::TempDir tmp_{"tavro-storage"};
  std::string root_ = tmp_.path();
  std::string location_;
  std::unique_ptr<FsStorage> store_;
};

TEST_F(FsStorageTest, AreaFoldersAndModes) {
  // One index walks both lists, so this array must follow the order of kStoreTypes and have a name
  // for each entry.
  const char* names[] = {"svccfg", "schdlr", "tskhst", "scnhst", "aphst"};
  for (size_t i = 0; i < kStoreTypes.size(); ++i) {
    EXPECT_EQ(*StoreTypeName(kStoreTypes[i]), names[i]);
    struct stat st {};
    ASSERT_EQ(stat((location_ + "/" + names[i]).c_str(), &st), 0) << names[i];
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits that stat also puts in st_mode; what remains must give
    // access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << names[i];
  }
  EXPECT_EQ(StoreTypeName(static_cast<StoreType>(5)).error().Text(), "unknown type");
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "k", Sample()).ok());
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "k", Bytes{"raw"}).ok());
  // Both saves used key "k": the JSON form lands in k.json and the raw form in k.bin, so neither
  // replaces the other.
  for (const char* f : {"/k.json", "/k.bin"}) {
    struct stat st {};
    ASSERT_EQ(stat((Area(StoreType::kSvccfg) + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(FsStorageTest, JsonFormIsByteExact) {
  ASSERT_TRUE(store_->Save(StoreType::kScnhst, "report-1", Sample()).ok());
  // Opened in binary so that no newline is translated. If the file cannot be opened, want stays
  // empty and the comparison below fails instead of passing unnoticed.
  std::ifstream golden(std::string(TAVRO_SOURCE_DIR) + "/tavro/storage/testdata/record.json", std::ios::binary);
  std::stringstream want;
  want << golden.rdbuf();
  // Compares bytes rather than decoded values, so a change in member order, spacing, escaping or
  // the final newline is caught even when the record would still decode.
  EXPECT_EQ(ReadFile(Area(StoreType::kScnhst) + "/report-1.json"), want.str());

  TestRecord back;
  auto found = store_->Get(StoreType::kScnhst, "report-1", back);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(back, Sample());
}

TEST_F(FsStorageTest, ValuesOfEveryShape) {
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "null", nullptr).ok());
  EXPECT_EQ(ReadFile(Area(StoreType::kSvccfg) + "/null.json"), "null\n");
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "str", std::string("a&b")).ok());
  // The ampersand is stored as a six-character escape, so the three characters of a&b become 11
  // bytes with the quotes and the newline. Get must undo this below.
  EXPECT_EQ(ReadFile(Area(StoreType::kSvccfg) + "/str.json"), "\"a\\u0026b\"\n");
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "empty", TestRecord{}).ok());
  std::string s;
  EXPECT_TRUE(*store_->Get(StoreType::kSvccfg, "str", s));
  EXPECT_EQ(s, "a&b");
  // Null decodes over nothing: the target keeps its value.
  EXPECT_TRUE(*store_->Get(StoreType::kSvccfg, "null", s));
  EXPECT_EQ(s, "a&b");
}

TEST_F(FsStorageTest, GetOfMissingKeyLeavesTargetUntouched) {
  // Starts from a filled record, because a default one would not reveal a Get that reset its
  // target before finding the file missing.
  TestRecord r = Sample();
  auto found = store_->Get(StoreType::kAphst, "never", r);
  // A missing key is a successful result holding false, not an error, so callers have to check
  // both.
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_EQ(r, Sample());
  std::string raw = "keep";
  EXPECT_FALSE(*store_->Get(StoreType::kAphst, "never", ByteSink{&raw}));
  EXPECT_EQ(raw, "keep");
}

TEST_F(FsStorageTest, DecodesOverCurrentValues) {
  // One file covers three rules: count is replaced, the unknown member is skipped, and the text
  // after the object is ignored. Nesting goes to 2 inside the array and back to 0 at the last
  // brace, so the first value ends after 28 bytes.
  WriteFile(Area(StoreType::kSvccfg) + "/partial.json", "{\"count\": 9, \"unknown\": [1]} trailing junk");
  TestRecord r = Sample();
  ASSERT_TRUE(*store_->Get(StoreType::kSvccfg, "partial", r));
  TestRecord want = Sample();
  want.count = 9;
  EXPECT_EQ(r, want);
}

TEST_F(FsStorageTest, RawAndJsonFormsAreIndependent) {
  // The explicit length keeps the leading zero byte, where a plain C string would end at once. The
  // bytes are 00, 01, ff and the three letters.
  const std::string bytes("\x00\x01\xffraw", 6);
  ASSERT_TRUE(store_->Save(StoreType::kTskhst, "k", Bytes{bytes}).ok());
  TestRecord r;
  EXPECT_FALSE(*store_->Get(StoreType::kTskhst, "k", r)) << "raw bytes are not the JSON record";
  ASSERT_TRUE(store_->Save(StoreType::kTskhst, "k", Sample()).ok());
  std::string out;
  EXPECT_TRUE(*store_->Get(StoreType::kTskhst, "k", ByteSink{&out}));
  EXPECT_EQ(out, bytes) << "saving JSON left the raw file alone";
  EXPECT_TRUE(*store_->Get(StoreType::kTskhst, "k", r));
  EXPECT_EQ(r, Sample());

  // An empty raw record counts as found, unlike an empty JSON file, which Get reports as missing.
  ASSERT_TRUE(store_->Save(StoreType::kTskhst, "empty", Bytes{""}).ok());
  out.clear();
  EXPECT_TRUE(*store_->Get(StoreType::kTskhst, "empty", ByteSink{&out}));
  EXPECT_EQ(out, "");
}

TEST_F(FsStorageTest, EmptyAndBlankJsonFiles) {
  WriteFile(Area(StoreType::kSvccfg) + "/zero.json", "");
  WriteFile(Area(StoreType::kSvccfg) + "/blank.json", "   \n");
  TestRecord r = Sample();
  // A file of zero length reads as not found without an error, while the four blank characters of
  // the other file count as a record that holds no value.
  auto zero = store_->Get(StoreType::kSvccfg, "zero", r);
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(*zero);
  auto blank = store_->Get(StoreType::kSvccfg, "blank", r);
  EXPECT_FALSE(blank.ok()) << "blanks are found and fail to decode";
  WriteFile(Area(StoreType::kSvccfg) + "/wrong.json", "{\"count\": \"x\"}");
  auto wrong = store_->Get(StoreType::kSvccfg, "wrong", r);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "json: cannot decode string into integer");
}

// A view of a raw record keeps the bytes it was made on when the record is
// saved again (records are replaced whole) and lets go of resident pages
// without losing them.
TEST_F(FsStorageTest, RawViewKeepsItsBytes) {
  auto missing = store_->ViewRaw(StoreType::kSvccfg, "none");
  ASSERT_TRUE(missing.ok());
  // Absence is an ok result with a null pointer, so both levels must be checked before bytes() is
  // called.
  EXPECT_EQ(*missing, nullptr);
  // That is 12293 bytes: with 4096-byte pages the mapping covers three full pages and five bytes
  // of a fourth, so eviction has several pages to drop.
  const std::string first(3 * 4096 + 5, 'a');
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "big", Bytes{first}).ok());
  auto view = store_->ViewRaw(StoreType::kSvccfg, "big");
  ASSERT_TRUE(view.ok() && *view != nullptr);
  EXPECT_EQ((*view)->bytes(), first);
  // Replacing comes before evicting on purpose. Pages dropped after the save have to be read again
  // from the old file, which the view must still hold although its name now leads to the new one.
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "big", Bytes{"replaced"}).ok());
  (*view)->Evict();
  EXPECT_EQ((*view)->bytes(), first);
  auto now = store_->ViewRaw(StoreType::kSvccfg, "big");
  ASSERT_TRUE(now.ok() && *now != nullptr);
  EXPECT_EQ((*now)->bytes(), "replaced");
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "empty", Bytes{""}).ok());
  // mmap refuses a length of zero, so an empty record is a case of its own: the view is present
  // but has no bytes, and must not be confused with the null of a missing record.
  auto empty = store_->ViewRaw(StoreType::kSvccfg, "empty");
  ASSERT_TRUE(empty.ok() && *empty != nullptr);
  EXPECT_TRUE((*empty)->bytes().empty());
}

TEST_F(FsStorageTest, Delete) {
  // Deleting a key that has neither file succeeds, so callers need not check for it first.
  EXPECT_TRUE(store_->Delete(StoreType::kSvccfg, "none").ok());
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "both", Bytes{"x"}).ok());
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "both", Sample()).ok());
  ASSERT_TRUE(store_->Delete(StoreType::kSvccfg, "both").ok());
  EXPECT_FALSE(fs::exists(Area(StoreType::kSvccfg) + "/both.bin"));
  EXPECT_FALSE(fs::exists(Area(StoreType::kSvccfg) + "/both.json"));

  // The raw file goes first: when it cannot be removed the JSON file stays.
  fs::create_directories(Area(StoreType::kSvccfg) + "/stuck.bin/inner");
  // The raw path is now a directory with a child, which neither unlink nor rmdir can remove, so
  // Delete fails at its first step.
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "stuck", Sample()).ok());
  EXPECT_FALSE(store_->Delete(StoreType::kSvccfg, "stuck").ok());
  EXPECT_TRUE(fs::exists(Area(StoreType::kSvccfg) + "/stuck.json"));
}

TEST_F(FsStorageTest, ListOrderStraysAndSubfolders) {
  // Saved out of order to show that List sorts. The order is by character, not by number: a10
  // comes before a2 because '1' is less than '2'.
  for (const char* k : {"b", "a10", "a2"}) ASSERT_TRUE(store_->Save(StoreType::kSchdlr, k, Sample()).ok());
  ASSERT_TRUE(store_->Save(StoreType::kSchdlr, "blob", Bytes{"bytes"}).ok());
  WriteFile(Area(StoreType::kSchdlr) + "/.DS_Store", "\x00\x01junk");
  fs::create_directories(Area(StoreType::kSchdlr) + "/sub");
  // A nested file is listed too, under its bare name: the key is "inner", without the folder.
  WriteFile(Area(StoreType::kSchdlr) + "/sub/inner.json", "{\"name\":\"in\"}");

  struct Seen {
    std::string key;
    bool read_ok;
  };
  std::vector<Seen> seen;
  std::string blob;
  ASSERT_TRUE(store_
                  ->List(StoreType::kSchdlr,
                         [&](const std::string& key, const ReadValue& read) {
                           if (read.raw()) {
                             // The reader can be used more than once for an entry: the bytes are
                             // taken here, then the same entry is tried as a record.
                             seen.push_back({key, read(ByteSink{&blob}).ok()});
                             TestRecord r;
                             EXPECT_FALSE(read(r).ok()) << "raw file into a record reports an error";
                           } else {
                             TestRecord r;
                             seen.push_back({key, read(r).ok()});
                           }
                           return base::Error();
                         })
                  .ok());
  // The stray .DS_Store comes first with an empty key, since nothing precedes its only dot. It is
  // still passed to the callback, and only reading it fails.
  const std::vector<std::pair<std::string, bool>> want = {
      {"", false}, {"a10", true}, {"a2", true}, {"b", true}, {"blob", true}, {"inner", true}};
  // Must stop the test on a mismatch, because the loop below indexes seen by the length of want.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].key, want[i].first) << i;
    EXPECT_EQ(seen[i].read_ok, want[i].second) << i;
  }
  EXPECT_EQ(blob, "bytes");
}

TEST_F(FsStorageTest, ListStopsOnCallbackErrorAndToleratesMissingArea) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(store_->Save(StoreType::kAphst, k, Sample()).ok());
  int calls = 0;
  const base::Error stop = base::Error::New("stop");
  base::Error err = store_->List(StoreType::kAphst, [&](const std::string&, const ReadValue&) {
    // The second call returns the error, so of three records the third must not be visited, and
    // List must hand back that same error.
    return ++calls == 2 ? stop : base::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);

  // The folder is removed behind the store's back; List then treats the area as empty rather than
  // failing.
  fs::remove_all(Area(StoreType::kAphst));
  calls = 0;
  EXPECT_TRUE(store_->List(StoreType::kAphst, [&](const std::string&, const ReadValue&) {
                      ++calls;
                      return base::Error();
                    })
                  .ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(FsStorageTest, RefusedKeysTouchNoFile) {
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "victim", Sample()).ok());
  WriteFile(root_ + "/outside.json", "{}");
  // Taken once victim and the outside file exist, so any path created or removed by a refused call
  // makes the final comparison differ.
  const std::set<std::string> before = Tree();
  // The last key is built with length 3 to keep its zero byte; a C file call would stop there and
  // see only "a".
  const std::string keys[] = {"", ".", "..", "../outside", "a/b", "/etc/passwd", std::string("a\0b", 3)};
  for (const auto& key : keys) {
    TestRecord r;
    std::string raw;
    // Each key goes through all five calls before any result is checked, and every one must report
    // the invalid key itself, not a missing file.
    const base::Error errs[] = {
        store_->Save(StoreType::kSvccfg, key, Sample()),
        store_->Save(StoreType::kSvccfg, key, Bytes{"x"}),
        store_->Get(StoreType::kSvccfg, key, r).error(),
        store_->Get(StoreType::kSvccfg, key, ByteSink{&raw}).error(),
        store_->Delete(StoreType::kSvccfg, key),
    };
    for (const auto& e : errs) {
      ASSERT_FALSE(e.ok()) << base::Quote(key);
      EXPECT_TRUE(e.Is(ErrInvalidKey())) << e.Text();
    }
  }
  EXPECT_EQ(Tree(), before);
  // Needed besides the tree comparison, which would not notice an overwrite: "../outside" with the
  // JSON extension leads to this file.
  EXPECT_EQ(ReadFile(root_ + "/outside.json"), "{}");
  // Keys with dots are still fine when they are not path elements.
  EXPECT_TRUE(store_->Save(StoreType::kSvccfg, "...", Sample()).ok());
  EXPECT_TRUE(store_->Save(StoreType::kSvccfg, ".hidden", Sample()).ok());
}

TEST_F(FsStorageTest, CrashBeforeRenameKeepsOldRecord) {
  TestRecord old = Sample();
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "settings", old).ok());
  // The child gets its own copy of the store object but shares the files on disk, so the hook set
  // there does not affect the parent's store.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child dies the hard way after writing the new record's bytes.
    store_->SetBeforeRenameHookForTesting([]() -> base::Error {
      // SIGKILL cannot be caught, so no destructor or cleanup runs and the temporary file stays
      // behind, as after a real crash.
      raise(SIGKILL);
      return {};
    });
    TestRecord changed = Sample();
    changed.name = "changed";
    // The hook kills the child before Save can return.
    (void)store_->Save(StoreType::kSvccfg, "settings", changed);
    // Reached only if the hook did not kill the child; the parent then sees a normal exit and
    // fails. _exit also keeps the child from running the exit handlers it inherited.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Proves that the child died from the signal, without which the checks below would say nothing
  // about an interrupted save.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  TestRecord back;
  ASSERT_TRUE(*store_->Get(StoreType::kSvccfg, "settings", back));
  EXPECT_EQ(back, old);
  // The abandoned temporary file is not a record.
  std::vector<std::string> keys;
  // An Error converts to true when it holds an error, so this asserts that List succeeded.
  ASSERT_FALSE(store_->List(StoreType::kSvccfg, [&](const std::string& k, const ReadValue&) {
    keys.push_back(k);
    return base::Error();
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"settings"});
}

TEST_F(FsStorageTest, FailedSavesKeepOldRecord) {
  ASSERT_TRUE(store_->Save(StoreType::kSvccfg, "r", Sample()).ok());
  TestRecord bad = Sample();
  // NaN has no JSON form, so this save fails on the value itself, before the hook is installed.
  bad.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(store_->Save(StoreType::kSvccfg, "r", bad).ok());
  // Unlike the crash test, the process lives on after this failure, so Save has to pass the error
  // through and clean up its temporary file itself.
  store_->SetBeforeRenameHookForTesting([] { return base::Error::New("injected"); });
  TestRecord other = Sample();
  other.count = 99;
  EXPECT_EQ(store_->Save(StoreType::kSvccfg, "r", other).Text(), "injected");
  TestRecord back;
  ASSERT_TRUE(*store_->Get(StoreType::kSvccfg, "r", back));
  EXPECT_EQ(back, Sample());
  EXPECT_EQ(fs::directory_iterator(Area(StoreType::kSvccfg))->path().filename(), "r.json")
      << "no temporary file is left behind";
}

// Inherits an open store at root_/store, so these tests use other names under the root for their
// own locations.
class NewStorageTest : public FsStorageTest {};

TEST_F(NewStorageTest, ConstructionErrors) {
  auto logs = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 6, "", 0, 0, 0}});
  ASSERT_TRUE(logs.ok());
  WriteFile(root_ + "/plain", "x");
  struct Case {
    std::string kind, location, want;
  };
  // Kinds match by exact case, so "FS" is refused. The last case shows that only the final folder
  // of a location is created: its parent must exist.
  const Case cases[] = {
      {"bolt", root_ + "/x", "unsupported storage"},
      {"memory", root_ + "/x", "unsupported storage"},
      {"FS", root_ + "/x", "unsupported storage"},
      {"fs", root_ + "/plain", "location must be a directory"},
      {"fs", root_ + "/missing/child", "mkdir " + root_ + "/missing/child: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = NewStorage(*logs, Config{c.kind, c.location});
    ASSERT_FALSE(s.ok()) << c.kind << " " << c.location;
    EXPECT_EQ(s.error().Text(), c.want);
  }
  auto ok = NewStorage(*logs, Config{"fs", root_ + "/fresh"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_TRUE(fs::is_directory(root_ + "/fresh/aphst"));
  (*ok)->Close();

  auto none = log::NewService(false, {});
  // Kind and location are usable here, so the failure comes from the log service, which was built
  // without any logger configuration.
  auto s = NewStorage(*none, Config{"fs", root_ + "/y"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "storage not configured");
}

TEST_F(NewStorageTest, ReadOnlyLocationIsInvalidPermissions) {
  const std::string ro = root_ + "/ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms(0555));
  // The child needs search permission on the root to reach the folder at all; otherwise the
  // failure could come from the path and not from the read-only folder.
  fs::permissions(root_, fs::perms(0755));
  // Root writes anywhere: check as an unprivileged user in a child process.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Assertions in the child would not reach the parent's test result, so exit codes carry it: 0
    // as expected, 1 the store opened, 2 wrong error text, 3 root rights could not be dropped.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    auto s = NewFsStorage(ro, log::Logger());
    if (s.ok()) _exit(1);
    const std::string text = s.error().Text();
    // rfind from position 0 can only match at the start, which makes it a prefix test. The file
    // name after the slash is left open, so only the text around it is checked.
    const bool good = text.rfind("invalid permissions (open " + ro + "/", 0) == 0 &&
                      text.find(": permission denied)") != std::string::npos;
    _exit(good ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so this has to hold first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavro::storage
