/*
 * Checks the settings parser and key byte on fixed inputs, then the log file through a fixture
 * that points the logging root at a temporary folder. Settings are written to disk and reloaded by
 * the test reset, which also opens the file if the level asks for it.
 */
#include "src/Varrowin/Varrowin/Trace.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/Varrowin/platform/system.h"

namespace {

namespace fs = std::filesystem;

TEST(TraceSettingsTest, LevelAndKeyLines) {
  struct Case {
    const char* text;
    int level;
    uint32_t key;
  };
  const uint32_t k = 0x2A6B1C3D;
  const Case cases[] = {
      {"", 0, k},
      {"EndpointSecurityUM=2\n", 2, k},
      {"*=3\n", 3, k},
      {"EndpointSecurityUMextra = 5\n", 0, k},  // a blank after '=' is not a digit
      {"EndpointSecurityUM=12abc\nEndpointSecurityUM=1\n", 1, k},
      {"EndpointSecurityUM\n", 0, k},
      {"other=7\n", 0, k},
      {"key=\x3d\x1c\x6b\x2a\n", 0, 0},
      {"key=\x3d\x1c\x6b\x2a\nkey=abcd\n", 0, 0},  // once 0, later key lines do nothing
      {"key=a\n", 0, k ^ (0x61u | (0x0Au << 8))},
  };
  for (const auto& c : cases) {
    qx::TraceSettings s;
    // Parsing changes the key it is given, so each case starts from the default one.
    s.key = k;
    qx::ParseTraceSettings(c.text, &s);
    EXPECT_EQ(s.level, c.level) << c.text;
    EXPECT_EQ(s.key, c.key) << c.text;
  }
}

TEST(TraceSettingsTest, ScrambleByte) {
  EXPECT_EQ(qx::ScrambleByte(0x04030201), static_cast<uint8_t>(0x02 + 0x01 - 0x03 - 0x04));
  EXPECT_EQ(qx::ScrambleByte(0), 0);
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("varrowin_trace_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    tavro::es::SetLoggingRoot(root_.string());
  }
  void TearDown() override {
    fs::remove_all(root_);
    // With no settings file to be found there, the reset closes the log and drops the level to 0
    // for whatever runs next.
    tavro::es::SetLoggingRoot("/nonexistent-varrowin-root");
    qx::ResetTraceForTesting();
  }
  void Settings(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // reset reads it.
    std::ofstream(root_ / "sdk_log.ini", std::ios::binary) << text;
    qx::ResetTraceForTesting();
  }
  fs::path root_;
};

TEST_F(TraceFileTest, NothingWithoutSettings) {
  qx::ResetTraceForTesting();
  EXPECT_EQ(qx::TraceLevel(), 0);
  EKT_TRACE("not written %d", 1);
  EXPECT_FALSE(fs::exists(root_ / "CstLogs"));
}

TEST_F(TraceFileTest, LevelOneFormatsButWritesNothing) {
  Settings("EndpointSecurityUM=1\n");
  EXPECT_EQ(qx::TraceLevel(), 1);
  // The level is not 0, so the line is formatted, but bit 2 is missing and it is dropped before
  // the file is opened.
  EKT_TRACE("formatted only");
  EXPECT_FALSE(fs::exists(root_ / "CstLogs"));
}

TEST_F(TraceFileTest, ScrambledLinesKeepTheirLength) {
  Settings("*=3\n");
  std::string path = qx::TraceFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("/CstLogs/"), std::string::npos);
  // The start banner is already in the file and flushed, so the growth below is that of the one
  // line.
  auto before = fs::file_size(path);
  // Needs to be a writable array, since the call scrambles it in place.
  char line[] = "twelve chars";
  _dbgtrace_dolog_a(0, line);
  EXPECT_EQ(fs::file_size(path), before + 12);
  // The bytes read back unscrambled.
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint8_t k = qx::ScrambleByte(qx::TraceKey());
  std::string tail = all.substr(all.size() - 12);
  for (auto& c : tail) c = static_cast<char>(c ^ k);
  EXPECT_EQ(tail, "twelve chars");
  // Start banner, scrambled as well.
  std::string head = all.substr(0, 80);
  for (auto& c : head) c = static_cast<char>(c ^ k);
  EXPECT_NE(head.find(">Started at : "), std::string::npos);
}

TEST_F(TraceFileTest, UnwritableRootFailsOnce) {
  // A file where the log folder should go: the open fails.
  std::ofstream(root_ / "CstLogs") << "in the way";
  // The key bytes equal the default key and cancel it to 0, so this run is unscrambled.
  Settings("EndpointSecurityUM=2\nkey=\x3d\x1c\x6b\x2a\n");
  EXPECT_TRUE(qx::TraceFilePath().empty());
  // The one open attempt was used up by the reset, so this line is dropped without a second try.
  EKT_TRACE("dropped");
  EXPECT_TRUE(qx::TraceFilePath().empty());
}

}  // namespace
