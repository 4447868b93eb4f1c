/*
 * Checks file reading and folder creation against real files in fresh temporary folders, including
 * the exact error texts. An Error is true when it holds a failure, so EXPECT_FALSE on a MkdirAll
 * result means success.
 */
#include "core/base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavro::base {
namespace {

TEST(ReadFileTest, ReadsWholeFileAndReportsFsErrors) {
  char tmpl[] = "/tmp/readfile_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Larger than the 16384-byte read buffer, so the content arrives in at least three reads; the
  // final NUL shows that length, not a terminator, ends the data.
  std::string big(40000, 'x');
  big[39999] = '\0';
  { std::ofstream(dir + "/f", std::ios::binary) << big; }

  Result<std::string> got = ReadFile(dir + "/f");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);

  Result<std::string> missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));

  // A folder can be opened read-only; it is the read that fails, hence the "read" prefix.
  Result<std::string> folder = ReadFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read " + dir + ": is a directory");

  unlink((dir + "/f").c_str());
  rmdir(dir.c_str());
}

TEST(MkdirAllTest, CreatesParentsAndAcceptsExistingFolders) {
  char tmpl[] = "/tmp/mkdirall_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_FALSE(MkdirAll(dir + "/a/b/c/", 0777));
  struct stat st;
  ASSERT_EQ(stat((dir + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(dir + "/a/b", 0777));

  { std::ofstream(dir + "/file") << "x"; }
  EXPECT_EQ(MkdirAll(dir + "/file", 0777).Text(), "mkdir " + dir + "/file: not a directory");
  // The error names the existing file, not "sub", because the recursion stops at that parent.
  EXPECT_EQ(MkdirAll(dir + "/file/sub", 0777).Text(), "mkdir " + dir + "/file: not a directory");

  rmdir((dir + "/a/b/c").c_str());
  rmdir((dir + "/a/b").c_str());
  rmdir((dir + "/a").c_str());
  unlink((dir + "/file").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tavro::base
