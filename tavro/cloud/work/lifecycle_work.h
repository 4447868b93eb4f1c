// UNINSTALL_AGENT, SHUTDOWN_AGENT and RESTART_DEVICE: the gateway ends the
// agent's life on a machine. Uninstall and shutdown first tell the gateway
// the final status, then run the configured command (uninst_cmd,
// shutdown_cmd of the app_update section) and wait for it to end the agent;
// the restart announces itself to local users and runs the restart
// program after the gateway's delay plus 15 seconds on a thread of its own.
// At most one restart is pending: a later order replaces it, and closing
// the client (WorkTable::Close) cancels it.
//
// Every program is run by absolute path (a relative or empty one is a
// start failure), in a session of its own, never through PATH.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "core/platform/command_runner.h"
#include "tavro/cloud/work.h"

namespace tavro::cloud {

inline constexpr const char* kDefaultRestartProgram = "/sbin/shutdown";
inline constexpr std::chrono::seconds kRestartGrace{15};

// Starts a thread running `fn`; an error when none can be started.
using StartThread = std::function<base::Result<std::thread>(std::function<void()> fn)>;
base::Result<std::thread> StartStdThread(std::function<void()> fn);

struct LifecycleOptions {
  // The restart program, run with "-r" "now", unless the agent
  // configuration names one (restart_cmd of services.app_update).
  std::string restart_program = kDefaultRestartProgram;
  // Runs the commands; null: the machine's runner, new session each.
  std::shared_ptr<platform::CommandRunner> runner;
  // Sleeps the restart's wait; null: the system clock. Must outlive any
  // scheduled restart.
  base::Clock* clock = nullptr;
  // Starts the restart's thread; unset: StartStdThread.
  StartThread start_thread;
};

// The restart's wait for the gateway's `delay` seconds; not positive: none.
std::chrono::seconds RestartWait(int32_t delay);

void RegisterLifecycleWork(WorkTable& table, LifecycleOptions options = {});

}  // namespace tavro::cloud
