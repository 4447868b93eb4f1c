/*
 * Runs the file helpers against real files, pipes and folders under temporary directories.
 * Failures are pinned by exact message text, by errno value or by error kind, so a change of
 * wording or of mapping shows up here. The pipe tests put the writer on a second thread, because
 * the data is larger than a pipe holds and one thread would block. The atomic write tests go on to
 * look at what a failed write leaves behind: the old content must still be readable, and the
 * fixture's folder listing shows whether a temporary name remains.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"

namespace tavro::base {
namespace {

TEST(ReadFileTest, ReadsWholeFileAndReportsFsErrors) {
  testing::TempDir tmp("readfile");
  const std::string& dir = tmp.path();
  std::string big(40000, 'x');
  // A NUL as the last byte would be lost if a step handled the content as a C string; std::string
  // compares it like any other byte.
  big[39999] = '\0';
  { std::ofstream(dir + "/f", std::ios::binary) << big; }

  Result<std::string> got = ReadFile(dir + "/f");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);

  Result<std::string> missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));

  // A folder can be opened read-only, so the failure comes from the read and the message starts
  // with "read", not "open".
  Result<std::string> folder = ReadFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read " + dir + ": is a directory");
}

TEST(MkdirAllTest, CreatesParentsAndAcceptsExistingFolders) {
  testing::TempDir tmp("mkdirall");
  const std::string& dir = tmp.path();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success here. The
  // trailing slash must not count as one more, empty folder name.
  EXPECT_FALSE(MkdirAll(dir + "/a/b/c/", 0777));
  struct stat st;
  ASSERT_EQ(stat((dir + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(dir + "/a/b", 0777));

  { std::ofstream(dir + "/file") << "x"; }
  EXPECT_EQ(MkdirAll(dir + "/file", 0777).Text(), "mkdir " + dir + "/file: not a directory");
  // The message names the component that is in the way, "/file", and not the longer path that was
  // asked for.
  EXPECT_EQ(MkdirAll(dir + "/file/sub", 0777).Text(), "mkdir " + dir + "/file: not a directory");
}

TEST(ReadWriteAllTest, MoveEverythingThroughShortTransfers) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  // More than a pipe holds, so writes come back short and reads in pieces.
  std::string data(1 << 20, '\0');
  // Since 7 is odd, the pattern passes through all 256 byte values before it repeats: index 37
  // gives 259, stored as 3. A lost or doubled chunk shifts the pattern unless its length is a
  // multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    EXPECT_FALSE(WriteAll(w.get(), data, "pipe"));
    // Closing the write end is what gives the reader its end of file. Without it ReadAll would
    // wait forever and the join would not be reached.
    w.Reset();
  });
  std::string got = "kept:";
  EXPECT_FALSE(ReadAll(r.get(), "pipe", &got));
  writer.join();
  EXPECT_EQ(got, "kept:" + data) << "read data is appended";

  // This is the read end, so the write fails with EBADF. The third argument is only the label used
  // in the message.
  EXPECT_EQ(WriteAll(r.get(), "x", "the pipe").Text(), "write the pipe: bad file descriptor");
  UniqueFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string none;
  EXPECT_EQ(ReadAll(folder.get(), "/", &none).Text(), "read /: is a directory");
}

TEST(ReadWriteAllTest, ErrnoFormsThroughShortTransfersAndLimits) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  std::string data(300 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  std::thread writer([&] {
    int err = 0;
    EXPECT_TRUE(WriteAll(w.get(), data, &err)) << err;
    w.Reset();
  });
  // 100 KiB is more than a default Linux pipe holds (64 KiB), so ReadFull has to put several reads
  // together.
  char head[100 * 1024];
  size_t got = 0;
  int err = 0;
  ASSERT_TRUE(ReadFull(r.get(), head, sizeof head, &got, &err)) << err;
  EXPECT_EQ(got, sizeof head);
  EXPECT_EQ(std::string(head, got), data.substr(0, sizeof head));
  std::string rest;
  // The limit is exactly what is left, 307200 - 102400 = 204800 bytes: data that just reaches the
  // limit is accepted.
  EXPECT_TRUE(ReadAll(r.get(), &rest, data.size() - sizeof head, &err)) << err;
  writer.join();
  EXPECT_EQ(rest, data.substr(sizeof head));
  // The end of the file stops ReadFull short without an error.
  ASSERT_TRUE(ReadFull(r.get(), head, sizeof head, &got, &err));
  // The count still held 102400 from the first call, so a zero shows that ReadFull sets it even
  // when nothing is read.
  EXPECT_EQ(got, 0u);

  testing::TempDir tmp("errnoforms");
  const std::string f = tmp.path() + "/f";
  { std::ofstream(f) << "0123456789"; }
  UniqueFd in(open(f.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  err = 0;
  EXPECT_FALSE(ReadAll(in.get(), &out, 9, &err));
  EXPECT_EQ(err, EFBIG) << "one byte past the limit";
  err = 0;
  EXPECT_FALSE(WriteAll(in.get(), "x", &err));
  EXPECT_EQ(err, EBADF);
  UniqueFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With the largest possible limit, size cannot be the reason for the failure; EISDIR comes from
  // the read itself.
  EXPECT_FALSE(ReadAll(folder.get(), &out, SIZE_MAX, &err));
  EXPECT_EQ(err, EISDIR);
}

TEST(WriteFileAtomicallyAtTest, WritesIntoTheHeldFolderOnly) {
  testing::TempDir tmp("atomicat");
  const std::string dir = tmp.path() + "/held";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Opened before the rename below: a descriptor stays with the folder itself, not with its name.
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d.valid());
  // The folder moves away and a link takes its name: the write still lands
  // in the folder that is held.
  ASSERT_EQ(rename(dir.c_str(), (tmp.path() + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((tmp.path() + "/elsewhere").c_str(), 0700), 0);
  // A relative target resolves in the folder that holds the link, so the old path now leads to
  // "elsewhere" beside it.
  ASSERT_EQ(symlink("elsewhere", dir.c_str()), 0);
  int err = 0;
  AtomicWriteOptions o;
  o.mode = 0640;
  ASSERT_TRUE(WriteFileAtomicallyAt(d.get(), "state", "v1", o, &err)) << err;
  EXPECT_EQ(*ReadFile(tmp.path() + "/moved/state"), "v1");
  EXPECT_FALSE(ReadFile(tmp.path() + "/elsewhere/state").ok());
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/moved/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A hook's error stands for its errno value; one without is EIO.
  o.before_rename = [] { return Error::FromErrno(ENOSPC); };
  EXPECT_FALSE(WriteFileAtomicallyAt(d.get(), "state", "v2", o, &err));
  EXPECT_EQ(err, ENOSPC);
  o.before_rename = [] { return Error::New("injected"); };
  EXPECT_FALSE(WriteFileAtomicallyAt(d.get(), "state", "v2", o, &err));
  EXPECT_EQ(err, EIO);
  // Both hook failures happened before the rename, so the content of the first write is still in
  // place.
  EXPECT_EQ(*ReadFile(tmp.path() + "/moved/state"), "v1");
  // A folder in the way of the rename.
  ASSERT_EQ(mkdirat(d.get(), "sub", 0700), 0);
  // Default options are passed because `o` still carries the failing hook, which would give EIO
  // before the rename is tried.
  EXPECT_FALSE(WriteFileAtomicallyAt(d.get(), "sub", "x", {}, &err));
  EXPECT_EQ(err, EISDIR);
}

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  // Lists the folder without "." and "..". The order is whatever readdir gives, so tests compare
  // the whole list only when one name is expected. A folder that cannot be opened gives an empty
  // list.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      }
      closedir(d);
    }
    return out;
  }
  testing::TempDir tmp_{"atomic"};
  // Must stay below tmp_: members are initialized in declaration order, and this one reads tmp_.
  std::string dir_ = tmp_.path();
};

TEST_F(WriteFileAtomicallyTest, CreatesAndReplacesWithTheGivenMode) {
  const std::string f = dir_ + "/state";
  AtomicWriteOptions o;
  o.mode = 0640;
  ASSERT_FALSE(WriteFileAtomically(f, "first", o));
  EXPECT_EQ(*ReadFile(f), "first");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Default options give 0600, so the mode is not taken over from the 0640 file being replaced.
  // Empty content is a valid write, too.
  ASSERT_FALSE(WriteFileAtomically(f, ""));
  EXPECT_EQ(*ReadFile(f), "");
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state"}) << "no temporary file is left";
}

TEST_F(WriteFileAtomicallyTest, FailureKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const std::string f = dir_ + "/state";
  ASSERT_FALSE(WriteFileAtomically(f, "old"));

  AtomicWriteOptions o;
  o.temp_prefix = ".partial-";
  std::string seen_before_rename;
  // The hook lists the folder while the temporary file exists, then fails the write. Its error
  // comes back unchanged, as the check on the text shows.
  o.before_rename = [&]() -> Error {
    for (const std::string& n : Names()) seen_before_rename += n + " ";
    return Error::New("injected");
  };
  EXPECT_EQ(WriteFileAtomically(f, "new", o).Text(), "injected");
  EXPECT_EQ(*ReadFile(f), "old");
  EXPECT_NE(seen_before_rename.find(".partial-"), std::string::npos) << seen_before_rename;
  EXPECT_EQ(Names(), std::vector<std::string>{"state"});

  // A folder in the way of the rename.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  Error err = WriteFileAtomically(dir_ + "/sub", "x");
  EXPECT_NE(err.Text().find("rename " + dir_ + "/.tmp-"), std::string::npos) << err.Text();
  EXPECT_EQ(Names().size(), 2u);
  rmdir((dir_ + "/sub").c_str());

  // A fixed temporary name: a leftover file is replaced, anything else in
  // the way fails the write.
  o = {};
  // Resetting the options above also dropped the hook, which would otherwise fail this write with
  // "injected".
  o.temp_name = ".state.tmp";
  { std::ofstream(dir_ + "/.state.tmp") << "leftover of a crash"; }
  ASSERT_FALSE(WriteFileAtomically(f, "fixed", o));
  EXPECT_EQ(*ReadFile(f), "fixed");
  // This mkdir can only succeed because the write before it renamed the temporary file away and
  // left the name free.
  ASSERT_EQ(mkdir((dir_ + "/.state.tmp").c_str(), 0700), 0);
  EXPECT_TRUE(WriteFileAtomically(f, "blocked", o).Is(ErrExist()));
  EXPECT_EQ(*ReadFile(f), "fixed");
  rmdir((dir_ + "/.state.tmp").c_str());

  // Unlike MkdirAll, the write does not create a missing parent folder.
  err = WriteFileAtomically(dir_ + "/none/state", "x");
  EXPECT_TRUE(err.Is(ErrNotExist())) << err.Text();
}

}  // namespace
}  // namespace tavro::base
