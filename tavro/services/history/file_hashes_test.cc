#include "tavro/services/history/file_hashes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/testing/temp_dir.h"

namespace tavro::services {
namespace {

using base::testing::TempDir;
using base::testing::WriteFile;

// Standard test vectors; the million-byte input crosses many read buffers.
TEST(FileHashesTest, DigestsOfKnownContents) {
  struct Case {
    std::string name;
    std::string data;
    std::string md5;
    std::string sha256;
  };
  const Case cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"million", std::string(1'000'000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir("tavro-hashes");
  for (const auto& c : cases) {
    const std::string path = dir.Path(c.name);
    WriteFile(path, c.data);
    google::protobuf::Map<std::string, std::string> meta;
    meta["type"] = "kept";
    ASSERT_FALSE(MetaBuildFileHashes(&meta, path)) << c.name;
    EXPECT_EQ(meta["md5"], c.md5) << c.name;
    EXPECT_EQ(meta["sha256"], c.sha256) << c.name;
    EXPECT_EQ(meta["type"], "kept") << c.name;
    EXPECT_EQ(meta.size(), 3u) << c.name;
  }
}

// Whatever cannot be digested gives an error at once and leaves the map as
// it was: nothing blocks, nothing follows a link, nothing reads without end.
TEST(FileHashesTest, RefusedWithoutBlocking) {
  TempDir dir("tavro-hashes");
  WriteFile(dir.Path("target"), "malware");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("folder").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {dir.Path("missing"), "no such file or directory"},
      {dir.Path("link"), "open " + dir.Path("link")},
      {dir.Path("fifo"), "not a regular file"},
      {dir.Path("folder"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      // A regular file that reports size 0 and yet has content: the read
      // stops at the size the file had when opened.
      {"/proc/self/status", "grew while it was read"},
  };
  for (const auto& c : cases) {
    google::protobuf::Map<std::string, std::string> meta;
    meta["md5"] = "old";
    const auto start = std::chrono::steady_clock::now();
    base::Error err = MetaBuildFileHashes(&meta, c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.path << ": " << err.Text();
    EXPECT_EQ(meta.size(), 1u) << c.path;
    EXPECT_EQ(meta["md5"], "old") << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
  }

  base::Error err = MetaBuildFileHashes(nullptr, dir.Path("target"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid argument");
}

}  // namespace
}  // namespace tavro::services
