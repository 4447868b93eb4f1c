// Test fixtures on disk: a folder of its own for one test, removed with
// everything in it when the test is done, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tavro::base::testing {

// The content of the file at `path`; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file at `path` with `data`, creating its parent folders.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class TempDir {
 public:
  // "/tmp/<prefix>-XXXXXX" (under $TMPDIR when set).
  explicit TempDir(const std::string& prefix = "tavro") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the folder; nothing is created.
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to `rel`, creating its parent folders; its path.
  std::string Write(const std::string& rel, const std::string& content) const {
    const std::string p = Path(rel);
    WriteFile(p, content);
    return p;
  }
  // Creates the folder `rel` with its parents; its path.
  std::string Mkdir(const std::string& rel) const {
    const std::string p = Path(rel);
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace tavro::base::testing
