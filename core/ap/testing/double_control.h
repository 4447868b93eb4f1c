// Opens the libHastrel test double by path, as the agent does, and reaches
// its control functions. Both handles share the double's state.
#pragma once

#include <memory>
#include <string>

#include "core/ap/testing/hastrel_double.h"
#include "base/dynamic_library.h"

namespace tavro::ap::testing {

// A status from its number, as the library's tables write them.
constexpr FLSTATUS S(uint32_t v) { return static_cast<FLSTATUS>(v); }

// The directory comes from the build, so the double is found whatever the working directory is.
inline std::string DoublePath() { return std::string(TAVRO_LIB_DIR) + "/libhastrel_double.dylib"; }
// This library lacks FlQueryDriver, so loading it through the Sdk is expected to fail.
inline std::string DoubleNoQueryPath() {
  return std::string(TAVRO_LIB_DIR) + "/libhastrel_double_noquery.dylib";
}

// The function pointers lead into the library held by lib_ and must not be used after this object
// is gone. Since the double's state is shared, constructing a second control also resets what the
// first one set.
class DoubleControl {
 public:
  // If the library cannot be opened, the pointers stay null and error() holds the reason, so check
  // ok() before calling through them.
  DoubleControl() {
    auto lib = base::DynamicLibrary::Open(DoublePath());
    if (!lib.ok()) {
      error_ = "cannot open the libHastrel double: " + lib.error().Text();
      return;
    }
    lib_ = std::move(lib.value());
    reset = lib_->Function<fnHastrelTestReset>("HastrelTestReset");
    set_driver = lib_->Function<fnHastrelTestSetDriver>("HastrelTestSetDriver");
    fail = lib_->Function<fnHastrelTestFail>("HastrelTestFail");
    calls = lib_->Function<fnHastrelTestCalls>("HastrelTestCalls");
    connected = lib_->Function<fnHastrelTestConnected>("HastrelTestConnected");
    set_connected = lib_->Function<fnHastrelTestSetConnected>("HastrelTestSetConnected");
    threads = lib_->Function<fnHastrelTestThreads>("HastrelTestThreads");
    context = lib_->Function<fnHastrelTestContext>("HastrelTestContext");
    excluded = lib_->Function<fnHastrelTestExcluded>("HastrelTestExcluded");
    inject = lib_->Function<fnHastrelTestInject>("HastrelTestInject");
    restart = lib_->Function<fnHastrelTestRestart>("HastrelTestRestart");
    // State left by an earlier test is wiped: the driver is registered and running, nothing is
    // connected, and failures and counts are cleared.
    reset();
  }
  bool ok() const { return lib_ != nullptr; }
  const std::string& error() const { return error_; }

  // The verdict bits of one request, or -1 without a verdict / connection.
  int64_t Request(int32_t pid, const char* path, uint32_t seq = 1, uint64_t size = 0, uint32_t flags = 0) {
    uint32_t bits = 0;
    // Both "no connection" and "no verdict wanted" become -1. The 64-bit result keeps -1 apart
    // from all 32-bit verdict bits.
    return inject(pid, path, seq, size, flags, &bits) == 1 ? int64_t{bits} : -1;
  }

  fnHastrelTestReset reset = nullptr;
  fnHastrelTestSetDriver set_driver = nullptr;
  fnHastrelTestFail fail = nullptr;
  fnHastrelTestCalls calls = nullptr;
  fnHastrelTestConnected connected = nullptr;
  fnHastrelTestSetConnected set_connected = nullptr;
  fnHastrelTestThreads threads = nullptr;
  fnHastrelTestContext context = nullptr;
  fnHastrelTestExcluded excluded = nullptr;
  fnHastrelTestInject inject = nullptr;
  fnHastrelTestRestart restart = nullptr;

 private:
  std::unique_ptr<base::DynamicLibrary> lib_;
  std::string error_;
};

}  // namespace tavro::ap::testing
