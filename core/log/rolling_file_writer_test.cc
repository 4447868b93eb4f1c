/*
 * Runs the rolling writer against a real temporary folder and checks file names, contents and
 * modes after writes. A fake clock fixes the backup stamps, and small byte limits make a few short
 * lines enough to rotate. Tests that depend on deletion call Close before looking at the folder,
 * because clean-up runs on another thread and Close waits for it.
 */
#include "core/log/rolling_file_writer.h"
#include "base/testing/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::log {
namespace {

namespace fs = std::filesystem;

class RollingFileWriterTest : public ::testing::Test {
 protected:
  // Zero for both backups and age turns clean-up off, so tests using the defaults start no extra
  // thread.
  RollingFileOptions Options(int64_t max_bytes, int64_t backups = 0, int64_t age = 0) {
    RollingFileOptions o;
    o.filename = dir_ + "/ap.log";
    o.max_size_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age;
    o.clock = &clock_;
    return o;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // tmp_ has to be declared before dir_, which is initialised from it.
  base::testing::TempDir tmp_{"tavro-roll"};
  std::string dir_ = tmp_.path();
  // The extra digits show that stamps are cut to milliseconds: .123456789 becomes .123.
  base::FakeClock clock_{base::Time::FromUnix(1'583'058'030, 123'456'789)};
};

TEST(RollingFileNameTest, BackupNames) {
  const base::Time t = base::Time::FromUnix(1'583'058'030, 123'456'789);
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/ap.log", "/var/log/ap-2020-03-01T10-20-30.123.log"},
      {"/var/log/tavro", "/var/log/tavro-2020-03-01T10-20-30.123"},
      {"/var/log/a.b.log", "/var/log/a.b-2020-03-01T10-20-30.123.log"},
      {"rel.txt", "rel-2020-03-01T10-20-30.123.txt"},
  };
  // The cases cover a name without an extension, one with two dots, where the last dot splits it,
  // and a relative path, which gains no "./" in front.
  for (const auto& [in, want] : cases) EXPECT_EQ(RollingFileWriter::BackupName(in, t), want);
}

TEST(RollingFileNameTest, DefaultLimit) {
  RollingFileOptions o;
  o.filename = "/nonexistent/x.log";
  // Constructing and destroying the writer does not touch the disk, so the folder need not exist.
  EXPECT_EQ(RollingFileWriter(o).max_bytes(), 100 * 1024 * 1024);
  o.max_size_mb = 3;
  EXPECT_EQ(RollingFileWriter(o).max_bytes(), 3 * 1024 * 1024);
}

TEST_F(RollingFileWriterTest, RotatesWhenWriteWouldPassLimit) {
  RollingFileWriter w(Options(10));
  ASSERT_TRUE(w.Write("12345\n").ok());
  ASSERT_TRUE(w.Write("abcd\n").ok());  // 11 bytes: rotate first
  EXPECT_EQ(Names(), (std::vector<std::string>{"ap-2020-03-01T10-20-30.123.log", "ap.log"}));
  EXPECT_EQ(Read(dir_ + "/ap-2020-03-01T10-20-30.123.log"), "12345\n");
  EXPECT_EQ(Read(dir_ + "/ap.log"), "abcd\n");
}

TEST_F(RollingFileWriterTest, TooLongWriteFails) {
  RollingFileWriter w(Options(10));
  const base::Error err = w.Write("01234567890\n");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "write length 12 exceeds maximum file size 10");
  // The length is checked before the file is opened, so not even an empty ap.log appears.
  EXPECT_TRUE(Names().empty());
}

TEST_F(RollingFileWriterTest, ContinuesOrRotatesExistingFile) {
  {
    std::ofstream(dir_ + "/ap.log") << "old\n";
    // 0600 differs from the default 0644, so the last check can tell an inherited mode from a
    // fresh one.
    fs::permissions(dir_ + "/ap.log", fs::perms(0600));
  }
  {
    RollingFileWriter w(Options(10));
    ASSERT_TRUE(w.Write("new\n").ok());  // 4 + 4 < 10: appended
  }
  // The inner scope has destroyed the first writer, so the next one has to find the file's size by
  // itself.
  EXPECT_EQ(Read(dir_ + "/ap.log"), "old\nnew\n");
  RollingFileWriter w(Options(10));
  ASSERT_TRUE(w.Write("more\n").ok());  // 8 + 5 >= 10: rotated at open
  EXPECT_EQ(Read(dir_ + "/ap.log"), "more\n");
  EXPECT_EQ(Read(dir_ + "/ap-2020-03-01T10-20-30.123.log"), "old\nnew\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/ap.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file keeps the mode of the one it replaces";
}

TEST_F(RollingFileWriterTest, KeepsNewestBackupsAndDropsOldOnes) {
  // Pre-existing backups: two old, three recent, and a stranger.
  const std::vector<std::string> old = {"ap-2019-01-01T00-00-00.000.log", "ap-2019-06-01T00-00-00.000.log"};
  const std::vector<std::string> recent = {"ap-2020-02-27T00-00-00.000.log", "ap-2020-02-28T00-00-00.000.log",
                                           "ap-2020-02-29T00-00-00.000.log"};
  for (const auto& n : old) std::ofstream(dir_ + "/" + n) << "x";
  for (const auto& n : recent) std::ofstream(dir_ + "/" + n) << "x";
  std::ofstream(dir_ + "/ap-notatime.log") << "x";
  {
    // The cutoff is 30 days before 2020-03-01, at the end of January. The count limit keeps 02-29
    // and 02-28 and removes the other three, and neither survivor is past the cutoff.
    RollingFileWriter w(Options(1000, /*backups=*/2, /*age=*/30));
    ASSERT_TRUE(w.Write("line\n").ok());
    w.Close();  // waits for the clean-up pass
  }
  // The file with no time in its name is neither counted nor deleted.
  EXPECT_EQ(Names(), (std::vector<std::string>{"ap-2020-02-28T00-00-00.000.log", "ap-2020-02-29T00-00-00.000.log",
                                               "ap-notatime.log", "ap.log"}));
}

TEST_F(RollingFileWriterTest, ZeroLimitsKeepEverything) {
  std::ofstream(dir_ + "/ap-2000-01-01T00-00-00.000.log") << "x";
  // Each line is 6 bytes and fills the file exactly, so the second and third writes rotate.
  RollingFileWriter w(Options(6));
  for (int i = 0; i < 3; ++i) {
    // Moving the clock gives each backup its own name; with the same stamp, one rename would
    // replace the other.
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(w.Write("12345\n").ok());
  }
  w.Close();
  // The four are the old backup, two new ones and the live file.
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(RollingFileWriterTest, UncreatableFolderFailsTheWrite) {
  std::ofstream(dir_ + "/blocker") << "file";
  RollingFileOptions o = Options(100);
  o.filename = dir_ + "/blocker/ap.log";
  RollingFileWriter w(o);
  const base::Error err = w.Write("x\n");
  ASSERT_FALSE(err.ok());
  // The path runs through a file: the look-up already fails.
  EXPECT_EQ(err.Text(), "error getting log file info: stat " + o.filename + ": not a directory");
}

TEST_F(RollingFileWriterTest, ConcurrentWritersNeverSplitLines) {
  // A line takes 59 bytes with its newline, so a file holds 69 of them, and the 1600 lines force
  // many rotations while the threads compete.
  RollingFileWriter w(Options(4096, /*backups=*/3));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w, t] {
      const std::string line = "thread-" + std::to_string(t) + std::string(50, 'x') + "\n";
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.Write(line).ok());
    });
  }
  for (auto& th : threads) th.join();
  w.Close();
  for (const auto& name : Names()) {
    std::ifstream in(dir_ + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      // getline drops the newline, which leaves 7 for "thread-", 1 digit and 50 fillers. A torn or
      // mixed line would miss this length or the prefix.
      ASSERT_EQ(line.size(), 58u) << name;
      ASSERT_EQ(line.rfind("thread-", 0), 0u) << name;
    }
  }
  // At most three backups and the live file may remain.
  EXPECT_LE(Names().size(), 4u);
}

}  // namespace
}  // namespace tavro::log
