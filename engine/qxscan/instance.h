// One engine instance: its options, its scan callback and the scan it runs.
// An instance runs one scan at a time; options and the callback may be
// changed from other threads while it scans (option 56 stops the scan).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/no_symlinks.h"
#include "engine/include/qxscan.h"
#include "engine/qxscan/definitions.h"

namespace tavro::qxscan {

inline constexpr int32_t kDefaultReadChunk = 65536;
inline constexpr int32_t kMinReadChunk = 16;
inline constexpr int32_t kMaxReadChunk = 16 << 20;
// Granularity of the test stalls, so an abort is seen quickly.
inline constexpr int kStallStepMs = 10;

struct ScanOutcome {
  int32_t status = QXSCAN_STATUS_FAILED;
  int32_t threat_type = 0;
  int64_t bytes = 0;
};

class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  int32_t SetIntOption(int32_t option, int32_t value);
  int32_t SetScanCallback(ScanCallback2 fn, void* context);

  // Scans a file (path) or a process (decimal pid) with `defs`; every object
  // the scan reaches is reported through the callback (clean ones only when
  // `report_clean`). Returns the engine code.
  //
  // With `handle` a descriptor of the caller (files only), that descriptor
  // is read, from its current offset, and `object` is only the file's name:
  // a delete or disinfect acts through the folder of that name, and only
  // while the name refers to the file of the descriptor.
  int32_t Scan(const Definitions& defs, int32_t object_type, const char* object,
               bool report_clean, const char* display, ScanOutcome* outcome, int handle = -1);

  // Stops a running scan and any later callback; called when the handle is
  // destroyed while a scan may still hold the instance.
  void MarkDestroyed() { destroyed_.store(true); }

 private:
  struct Report;
  bool Stopped() const { return abort_.load() || destroyed_.load(); }
  // `at` is the folder the file was opened from and its name there; null
  // when it could not be reached without a link, and then no action applies.
  int32_t ScanFd(const Definitions& defs, int fd, Report& rep, bool report_clean,
                 const base::ParentFolder* at, ScanOutcome* outcome);
  bool Sleep(uint32_t ms) const;

  std::mutex mu_;  // guards options_, callback_, context_
  std::map<int32_t, int32_t> options_;
  ScanCallback2 callback_ = nullptr;
  void* context_ = nullptr;

  std::atomic<bool> abort_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> busy_{false};
  std::atomic<int32_t> read_chunk_{kDefaultReadChunk};
  std::vector<uint8_t> buffer_;  // used only by the running scan
};

}  // namespace tavro::qxscan
