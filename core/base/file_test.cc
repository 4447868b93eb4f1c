#include "core/base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavro::base {
namespace {

TEST(ReadFileTest, ReadsWholeFileAndReportsFsErrors) {
  char tmpl[] = "/tmp/readfile_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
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

  Result<std::string> folder = ReadFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read " + dir + ": is a directory");

  unlink((dir + "/f").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tavro::base
