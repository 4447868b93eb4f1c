// One engine instance with the state of the scan it runs: the path, the
// caller's callback and the activity counter behind the inactivity time-out.
//
// Engine calls run on a thread of the scanner's own, so the worker can watch
// them with a time-out and can leave an instance whose call never returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/scan/bridge.h"
#include "core/scan/results.h"
#include "core/scan/sdk.h"

namespace tavro::scan {

class Scanner {
 public:
  Scanner(uint32_t id, int profile, std::chrono::nanoseconds timeout,
          std::shared_ptr<LoadedLib> lib, QXScanner* impl, log::Logger logger);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  uint32_t Id() const { return id_; }
  int Profile() const { return profile_; }

  // Scans one file; returns when the engine call has returned. A call that
  // reports nothing for one time-out period is stopped (engine option 56)
  // and reported once with status "failed"; the instance is reset before
  // its next scan.
  void ScanFile(const std::string& path, Options opts, const ActionCallback& cb);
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
  bool InCall() const;

 private:
  struct State {
    std::string path;
    ActionCallback cbk;
  };
  void PushState(const std::string& path, Options opts, const ActionCallback& cb);
  void PopState(Options opts);
  void TimeoutHandler();
  std::shared_ptr<const State> CurrentState() const;
  void SetOpt(int32_t option, int32_t value);

  // Runs `fn` on the engine thread; WaitCall waits for it to end.
  void StartCall(std::function<void()> fn);
  bool WaitCall(std::chrono::nanoseconds d);
  void WaitCall();
  void EngineLoop();

  ObjectStatus* TakeRecord();
  void GiveRecord(ObjectStatus* rec);

  const uint32_t id_;
  const int profile_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<LoadedLib> lib_;
  QXScanner* impl_;  // null after Close
  const log::Logger logger_;

  // The running scan, read by the engine's callback threads.
  mutable std::mutex state_mu_;
  std::shared_ptr<const State> state_;
  std::atomic<int64_t> cbk_count_{0};
  // Set by a time-out; the next scan first takes option 56 back.
  bool needs_reset_ = false;

  // Reusable status records handed to callbacks.
  std::mutex records_mu_;
  std::vector<std::unique_ptr<ObjectStatus>> records_;

  // The engine thread.
  mutable std::mutex call_mu_;
  std::condition_variable call_cv_;
  std::function<void()> call_;
  bool call_running_ = false;
  bool stop_ = false;
  std::thread engine_thread_;
};

}  // namespace tavro::scan
