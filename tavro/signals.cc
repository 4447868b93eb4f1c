#include "tavro/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "base/strings.h"

namespace tavro::main {
namespace {

sigset_t AgentSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

base::Error BlockAgentSignals() {
  sigset_t set = AgentSignals();
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return base::Error::FromErrno(rc);
  return {};
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return base::AsciiLower(strsignal(sig));
  }
}

PosixSignalSource::PosixSignalSource() : thread_([this] { Loop(); }) {}

PosixSignalSource::~PosixSignalSource() {
  stopping_.store(true);
  // The waiting thread blocks SIGUSR2 like every thread, so this wakes its
  // sigwait without reaching any other thread.
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
  queue_.Close();
}

void PosixSignalSource::Loop() {
  sigset_t set = AgentSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    (void)queue_.TrySend(sig);  // a full queue drops the signal
  }
}

std::optional<int> PosixSignalSource::Next() { return queue_.Receive(); }

}  // namespace tavro::main
