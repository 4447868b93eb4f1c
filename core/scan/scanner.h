// One engine instance with the state of the scan it runs: the path, the
// caller's callback and the activity counter behind the inactivity time-out.
//
// Engine calls run on the calling thread (the pool's worker); a Watchdog
// shared by the pool watches every call for the inactivity time-out, so no
// scanner needs a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/scan/bridge.h"
#include "core/scan/results.h"
#include "core/scan/sdk.h"

namespace tavro::scan {

class Scanner {
 public:
  Scanner(uint32_t id, ScanProfile profile, std::chrono::nanoseconds timeout,
          std::shared_ptr<LoadedLib> lib, QXScanner* impl, log::Logger logger);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  uint32_t Id() const { return id_; }
  ScanProfile Profile() const { return profile_; }

  // Scans one file; returns when the engine call has returned. A call that
  // reports nothing for one time-out period is stopped by the watchdog
  // (Timeout); the instance is reset before its next scan.
  //
  // A regular file is opened here and the engine reads that descriptor, so
  // every report carries the identity of the file actually read
  // (ObjectStatus::file), whatever happens to the path meanwhile. A path
  // that cannot be opened so, or an engine that does not read descriptors,
  // gets the name instead, and the reports carry no identity. A valid
  // `file` is the caller's descriptor of `path`, read in place of opening it
  // and left open.
  void ScanFile(const std::string& path, Options opts, const ActionCallback& cb, OpenedFile file = {});
  // Scans one process by id; no time-out.
  void ScanProcess(int pid, bool clean, const ActionCallback& cb);

  // Unregisters and releases the engine instance. Returns false, and does
  // nothing, while an engine call is still running on it.
  bool Close();

  // Engine callbacks for this scanner's id.
  uint32_t InitCallback(uint32_t code, void* data);
  void ProgressCallback(const ScanCbkParams* params, int32_t* action);

  // Progress callbacks since the current scan began.
  int64_t Activity() const { return cbk_count_.load(); }
  // True while an engine call runs on the instance.
  bool InCall() const { return in_call_.load(); }

  std::chrono::nanoseconds ScanTimeout() const { return timeout_; }
  // Odd while a file scan is inside its engine call; every call has its own
  // pair of values.
  uint64_t FileCall() const { return file_call_.load(std::memory_order_acquire); }
  // When the current file call began (steady clock).
  std::chrono::steady_clock::time_point FileCallStart() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(call_start_.load(std::memory_order_acquire)));
  }
  // The file call `call` (a FileCall value) stalled: engine option 56 stops
  // it and the scan's callback gets one report with status "failed". Does
  // nothing once that call has returned.
  void Timeout(uint64_t call);

 private:
  struct State {
    std::string path;
    ActionCallback cbk;
    std::optional<FileStamp> file;
  };
  void PushState(const std::string& path, Options opts, const ActionCallback& cb,
                 std::optional<FileStamp> file = std::nullopt);
  void PopState(Options opts);
  std::shared_ptr<const State> CurrentState() const;
  void SetOpt(int32_t option, int32_t value);

  ObjectStatus* TakeRecord();
  void GiveRecord(ObjectStatus* rec);

  const uint32_t id_;
  const ScanProfile profile_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<LoadedLib> lib_;
  QXScanner* impl_;  // null after Close
  const log::Logger logger_;

  // The running scan, read by the engine's callback threads.
  mutable std::mutex state_mu_;
  std::shared_ptr<const State> state_;
  std::atomic<int64_t> cbk_count_{0};
  // Set by a time-out; the next scan first takes option 56 back.
  std::atomic<bool> needs_reset_{false};
  // The engine answered a scan by descriptor as not supported: names only.
  std::atomic<bool> by_handle_unsupported_{false};
  std::atomic<bool> in_call_{false};
  std::atomic<uint64_t> file_call_{0};
  std::atomic<std::chrono::steady_clock::rep> call_start_{0};
  // Ends a file call only once a time-out report for it is over.
  std::mutex call_mu_;

  // Reusable status records handed to callbacks.
  std::mutex records_mu_;
  std::vector<std::unique_ptr<ObjectStatus>> records_;
};

}  // namespace tavro::scan
