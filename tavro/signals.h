// The process signals the agent acts on: interrupt, SIGUSR1 and SIGUSR2.
// They are blocked in every thread (the mask is set before any thread
// starts and inherited) and taken by one thread with sigwait into a queue
// of one; a signal that finds the queue full is dropped.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"

namespace tavro::main {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // The next signal; nullopt once the source is closed.
  virtual std::optional<int> Next() = 0;
};

// Blocks SIGINT, SIGUSR1 and SIGUSR2 in the calling thread. Call it first
// thing in main, before any thread exists, so every thread inherits it.
base::Error BlockAgentSignals();

// "interrupt", "user defined signal 1", ... for log lines.
std::string SignalName(int sig);

class PosixSignalSource : public SignalSource {
 public:
  // Starts the waiting thread; the signals must already be blocked.
  PosixSignalSource();
  // Stops and joins the waiting thread.
  ~PosixSignalSource() override;
  PosixSignalSource(const PosixSignalSource&) = delete;
  PosixSignalSource& operator=(const PosixSignalSource&) = delete;

  std::optional<int> Next() override;

 private:
  void Loop();

  base::Channel<int> queue_{1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavro::main
