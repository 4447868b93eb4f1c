// Shared by the scan tests: libraries by path, captured logs, and a visitor
// that records everything it is told.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dynamic_library.h"
#include "core/log/logger.h"
#include "core/log/writer.h"
#include "core/scan/service.h"
#include "engine/qxscan/test_support.h"

namespace tavro::scan::testing {

using qxscan::qxtest::Eicar;
using qxscan::qxtest::TempDir;
using qxscan::qxtest::TestPattern;

// Supplies the scan tests with a working configuration and with objects that keep what a service
// did for later checks. StandInConfig builds the settings; a service made from them logs into a
// CapturedLog and calls a RecordingVisitor, and the test reads both once the scan has returned.
// Probe instead steers a different library through its exported control functions and reads back
// the calls which that library noted.
inline const char* kClientId = "01234567-89AB-CDEF-0123-456789ABCDEF";
// TAVRO_LIB_DIR has to be defined by the build as a string.
inline std::string LibPath(const std::string& name) { return std::string(TAVRO_LIB_DIR) + "/" + name; }
inline std::string StandIn() { return LibPath("libqxscan.dylib"); }
inline std::string SampleDefs() { return qxscan::qxtest::SampleDefs(); }

struct CapturedLog {
  // Must stay ahead of the logger, which is built from it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<log::MemoryWriter> writer = std::make_shared<log::MemoryWriter>();
  log::Logger logger{writer, log::LoggerOptions{}};
  // Lines whose text contains every one of `parts`.
  size_t Count(std::initializer_list<std::string> parts) const {
    size_t n = 0;
    for (auto& line : writer->Lines()) {
      bool all = true;
      // The parts may stand anywhere in the line and in any order; an empty list would match every
      // line.
      for (auto& p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
};

// The probe library's control functions.
class Probe {
 public:
  // If the library cannot be opened, the test is marked as failed but goes on with null function
  // pointers, so no method may be called then. The closing reset clears the journal and settings
  // an earlier test may have left, because the library keeps them in static variables.
  Probe() {
    auto r = base::DynamicLibrary::Open(LibPath("libqxprobe.dylib"));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return;
    dl_ = std::move(*r);
    journal_ = dl_->Function<size_t (*)(char*, size_t)>("probe_journal");
    reset_ = dl_->Function<void (*)()>("probe_reset");
    fail_after_ = dl_->Function<void (*)(int)>("probe_fail_create_after");
    init_code_ = dl_->Function<void (*)(int32_t)>("probe_set_init_code");
    holding_ = dl_->Function<int (*)()>("probe_holding");
    release_ = dl_->Function<void (*)()>("probe_release");
    reset_();
  }
  std::vector<std::string> Journal() const {
    // As large as the probe's own journal, so a full one still fits.
    std::string buf(1 << 16, '\0');
    size_t n = journal_(buf.data(), buf.size());
    buf.resize(n);
    std::vector<std::string> out;
    size_t start = 0;
    // Every entry ends with a line feed, so "a\nb\n" gives "a" and "b" without an empty entry at
    // the end.
    while (start < buf.size()) {
      size_t end = buf.find('\n', start);
      if (end == std::string::npos) end = buf.size();
      out.push_back(buf.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  void Reset() { reset_(); }
  void FailCreateAfter(int n) { fail_after_(n); }
  void SetInitCode(int32_t c) { init_code_(c); }
  int Holding() { return holding_(); }
  void Release() { release_(); }

 private:
  // The pointers below lead into this library, so it has to stay loaded for as long as they are
  // used.
  std::unique_ptr<base::DynamicLibrary> dl_;
  size_t (*journal_)(char*, size_t) = nullptr;
  void (*reset_)() = nullptr;
  void (*fail_after_)(int) = nullptr;
  void (*init_code_)(int32_t) = nullptr;
  int (*holding_)() = nullptr;
  void (*release_)() = nullptr;
};

struct Report {
  std::string scanned;  // the path handed to the scan
  ObjectStatus status;
};

// Records every visitor call; answers `action` for infected objects.
class RecordingVisitor : public FsActionVisitor {
 public:
  int action = kActionNone;
  Options options = kScanClean | kScanArchives | kScanEmails;
  // Called with the mutex held, so it must not call a visitor method that locks it again.
  std::function<bool(const std::string&)> accept = [](const std::string&) { return true; };
  std::function<bool(std::string_view, bool)> filter = [](std::string_view, bool) { return false; };

  void OnFileComplete(const std::string& path, const struct stat&) override {
    std::lock_guard<std::mutex> lock(mu);
    completed.push_back(path);
  }
  bool OnFileStart(const std::string& path, const struct stat&, int progress) override {
    std::lock_guard<std::mutex> lock(mu);
    started.push_back(path);
    progresses.push_back(progress);
    return accept(path);
  }
  // Runs without the mutex and records nothing; a filter that keeps state has to guard it itself.
  bool OnFilterPath(std::string_view path, bool is_dir) override { return filter(path, is_dir); }
  void OnFolderStart(const std::string& path, const struct stat&, int progress) override {
    std::lock_guard<std::mutex> lock(mu);
    folders.push_back(path);
    progresses.push_back(progress);
  }
  int OnObjectAction(const std::string& path, const ObjectStatus& st) override {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back({path, st});
    return st.status.value == kStatusInfected ? action : kActionNone;
  }
  Options OnScanOptions() override {
    std::lock_guard<std::mutex> lock(mu);
    ++option_calls;
    return options;
  }

  // Guards the records below while a scan is running; the tests read them without it after the
  // scan has returned.
  std::mutex mu;
  std::vector<std::string> started, completed, folders;
  // File and folder starts share this list, in the order of the calls.
  std::vector<int> progresses;
  std::vector<Report> reports;
  int option_calls = 0;
};

inline Config StandInConfig(int demand, int access) {
  Config c;
  c.on_demand_pool_size = demand;
  c.on_access_pool_size = access;
  c.sdk.lib = StandIn();
  c.sdk.client_id = kClientId;
  c.sdk.plugins = SampleDefs();
  c.sdk.scan_timeout = std::chrono::seconds(5);
  // One GiB, far above any test file, so size plays no part unless a test lowers the limit.
  c.max_file_size = 1 << 30;
  return c;
}

}  // namespace tavro::scan::testing
