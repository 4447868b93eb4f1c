// Process-wide state of libHastrel: the option store with the host's
// callbacks, the library flag word, the shared log context, the thread
// registry and the trace descriptors.
// Lock order: driver mutex, then shared lock, then anything else; code that
// holds the shared lock releases it before taking the driver mutex.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "User/Antivirus/OnAccess/DriverSDK/QXAsl.h"
#include "User/Antivirus/OnAccess/DriverSDK/ThreadRegistry.h"
#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"

namespace qx::hastrel {

struct Callbacks {
  FL_START_CALLBACK start = nullptr;
  FL_STOP_CALLBACK stop = nullptr;
  FL_WORKER_CALLBACK worker_init = nullptr;
  FL_WORKER_CALLBACK worker_finalize = nullptr;
  FL_SCAN_CALLBACK scan = nullptr;
  FL_RESTART_CALLBACK restart = nullptr;
  void* context = nullptr;
};

struct SharedState {
  // Guards `callbacks`; held for reading for the whole of every callback.
  std::shared_mutex callback_lock;
  Callbacks callbacks;
  // Guards the flag word, the trace descriptors and the shared context's
  // settings.
  std::shared_mutex shared_lock;
  uint32_t flags = 0;
  // The host's calls log through it; its flags and descriptor are what the
  // reader's and workers' contexts start with.
  QXAsl log;
  ThreadRegistry registry;
  int trace_fd = -1;          // active, -1 none
  int trace_pending = -2;     // waiting to become active, -2 none
};

SharedState& Shared();
// Frees the shared state when the library is unloaded, after the scanner
// run has ended.
void ReleaseShared();

// Sets up the option store once (flag word, Hastrel.plist); false when it
// could not be, and the next call tries again.
bool QXFltLib_Init();

// The flag bits that the text of Hastrel.plist asks for.
uint32_t SettingsBits(std::string_view plist_text);

// The flag word read under the shared lock.
uint32_t LibFlags();

// The active trace descriptor after taking over a pending one; with
// `take_lock` under the shared lock for writing, else the caller holds it.
int GetTraceForWrite(bool take_lock);

// The shared context's descriptor after applying a pending one, and its
// flag word when asked; the caller holds the shared lock.
int SharedLogFdUnprotected(uint32_t* flags);

// Opens a thread's log context with the shared context's flags and
// descriptor, registers it and installs it as the thread's context; the
// registration comes first so that no push of new settings is missed.
void AttachThreadLog(uint32_t kind, QXAsl* context, const char* ident);
// Undoes AttachThreadLog on the same thread.
void DetachThreadLog(uint32_t kind, QXAsl* context);

// Log levels as in syslog.
enum LogLevel { kCritical = 2, kError = 3, kWarning = 4, kDebug = 7 };
// One log line through the calling thread's context (the shared one for the
// host's threads): silent until debug logging is on.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The folder of the library file itself, with a trailing slash.
const char* LibraryFolder();

}  // namespace qx::hastrel
