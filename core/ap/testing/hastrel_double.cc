// A stand-in for libHastrel in tests: the same entry points over an
// in-memory driver, with controls to set the driver's state, fail calls and
// inject file-access requests.
#include "core/ap/testing/hastrel_double.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

namespace {

// The state behind the entry points. mu guards the driver state, failures and counts, and cb_mu
// guards the two callback pointers. Code that holds both takes mu first; keeping that order
// prevents a deadlock.
struct Double {
  std::mutex mu;
  bool registered = true;
  bool running = true;
  bool connected = false;
  uint32_t threads = 0;
  // Stored by FlStartScanner2 and handed back to the callbacks unread. It survives FlStopScanner.
  void* context = nullptr;
  // Kept for HastrelTestExcluded to read; injected requests are not filtered by it.
  std::set<int32_t> excluded;
  std::map<std::string, FLSTATUS> fail;
  std::map<std::string, int> calls;

  std::shared_mutex cb_mu;  // the library's callback lock
  FL_SCAN_CALLBACK scan = nullptr;
  FL_RESTART_CALLBACK restart = nullptr;
};

// Allocated once and not freed, so threads still running at process exit do not meet a destroyed
// object.
Double& D() {
  static Double* d = new Double();
  return *d;
}

// Gives the key for one option in the failure and count maps: 0x2010101 becomes
// "FlSetOpt:2010101", without 0x or padding. The longest result is 9 + 8 characters, well within
// the buffer.
std::string OptName(uint32_t option) {
  char buf[32];
  snprintf(buf, sizeof buf, "FlSetOpt:%" PRIx32, option);
  return buf;
}

// Counts the call; the injected failure for it, or 0. Caller holds mu.
FLSTATUS Enter(const std::string& name) {
  auto& d = D();
  ++d.calls[name];
  auto it = d.fail.find(name);
  return it == d.fail.end() ? 0 : it->second;
}

// The caller holds mu, which lets FlStartDriver use this for a restart without locking twice. With
// a failure injected, a missing or stopped driver is reported first; without one the stop succeeds
// in whatever state the driver is.
FLSTATUS StopDriverLocked() {
  auto& d = D();
  FLSTATUS f = Enter("FlStopDriver");
  if (f != 0) {
    if (!d.registered) return FL_STATUS_DRIVER_NOT_LOADED;
    if (!d.running) return FL_STATUS_DRIVER_NOT_RUNNING;
    return f;
  }
  d.running = false;
  return 0;
}

// Turns the callback's code into verdict bits. Code 10 gives the deny bits, while 0 and codes not
// listed here count as clean.
uint32_t VerdictBits(uint32_t code) {
  switch (code) {
    case 2: return QX_SCAN_RESULT_INFECTED;
    case 6:
    case 11: return QX_SCAN_RESULT_NO_VERDICT;
    case 10: return QX_SCAN_RESULT_DENY;
    case 13: return QX_SCAN_RESULT_ALLOW_UNCACHED;
    default: return QX_SCAN_RESULT_CLEAN;
  }
}

}  // namespace

extern "C" {

#ifndef HASTREL_DOUBLE_NO_QUERY
FLSTATUS FlQueryDriver(uint8_t* registered, uint8_t* running) {
  // Refused before the call is counted, so it leaves no trace in the counters.
  if (!registered && !running) return FL_STATUS_INVALID_PARAMETER;
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  FLSTATUS f = Enter("FlQueryDriver");
  const bool ok = f == 0;
  if (registered) *registered = ok && d.registered;
  // Running implies registered: after HastrelTestSetDriver(false, true) this still reports 0. An
  // injected failure makes both outputs 0.
  if (running) *running = ok && d.registered && d.running;
  return f;
}
#endif

FLSTATUS FlStartDriver(uint8_t restart, uint8_t* was_running) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  FLSTATUS f = Enter("FlStartDriver");
  // Written before a restart changes the state, and also when the call then fails.
  if (was_running) *was_running = d.registered && d.running;
  if (d.registered && d.running) {
    if (!restart) return FL_STATUS_DRIVER_ALREADY_LOADED;
    // A restart is counted under FlStopDriver too, and a failure injected there ends it here.
    FLSTATUS s = StopDriverLocked();
    if (s != 0) return s;
  }
  // Checked after the stop, so a restart with an injected start failure leaves the driver stopped.
  if (f != 0) return f;
  d.registered = true;
  d.running = true;
  return 0;
}

FLSTATUS FlStopDriver(void) {
  std::lock_guard<std::mutex> lock(D().mu);
  return StopDriverLocked();
}

FLSTATUS FlSetOpt(uint32_t option, uint32_t sub_option, uint64_t value) {
  auto& d = D();
  std::unique_lock<std::mutex> lock(d.mu);
  // Counted under the plain name here and under the option's own name by Enter, so tests can ask
  // for either.
  ++d.calls["FlSetOpt"];
  FLSTATUS f = Enter(OptName(option));
  if (option & FL_OPT_LIBRARY_BIT) {
    if (option != FL_OPT_RESTART_CALLBACK && option != FL_OPT_SCAN_CALLBACK) return FL_STATUS_NOT_SUPPORTED;
    // Callbacks can be changed only while disconnected, whereas the driver options further down
    // need a connection. This check also comes before an injected failure.
    if (d.connected) return FL_STATUS_OPTION_REFUSED;
    if (f != 0) return f;
    // The exclusive lock waits for callbacks in progress, so once this returns the replaced
    // callback is no longer running.
    std::unique_lock<std::shared_mutex> cb(d.cb_mu);
    if (option == FL_OPT_RESTART_CALLBACK) {
      d.restart = reinterpret_cast<FL_RESTART_CALLBACK>(static_cast<uintptr_t>(value));
    } else {
      d.scan = reinterpret_cast<FL_SCAN_CALLBACK>(static_cast<uintptr_t>(value));
    }
    return 0;
  }
  if (!d.connected) return FL_STATUS_NO_CONNECTION;
  switch (option) {
    case FL_OPT_EXCLUDE_PID:
      if (f != 0) return f;
      // The upper half of the value is dropped, so 4294967395 excludes pid 99.
      d.excluded.insert(static_cast<int32_t>(value & 0xffffffffu));
      return 0;
    case FL_OPT_REMOVE_EXCLUDED_PID:
      if (f != 0) return f;
      d.excluded.erase(static_cast<int32_t>(value & 0xffffffffu));
      return 0;
    case FL_OPT_INVALIDATE_CACHE:
      return f;
    default:
      return FL_STATUS_NOT_SUPPORTED;
  }
}

FLSTATUS FlStartScanner2(uint8_t load, uint32_t threads, uint64_t, uint64_t, uint64_t, uint64_t,
                         void* context) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  FLSTATUS f = Enter("FlStartScanner2");
  // An existing connection is reported ahead of an injected failure.
  if (d.connected) return FL_STATUS_SCANNER_ALREADY_STARTED;
  if (!(d.registered && d.running)) {
    if (!load) return FL_STATUS_DRIVER_NOT_PUBLISHED;
    // With load set, the driver comes up even if an injected failure then ends the call without a
    // connection.
    d.registered = d.running = true;
  }
  if (f != 0) return f;
  d.connected = true;
  d.context = context;
  // 0 becomes 7, 10 stays 10 and 40 is cut to 32.
  d.threads = threads == 0 ? 7 : (threads > 32 ? 32 : threads);
  return 0;
}

FLSTATUS FlStopScanner(void) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  FLSTATUS f = Enter("FlStopScanner");
  if (!d.connected) return FL_STATUS_SCANNER_NOT_STARTED;
  // The connection and exclusions go even when an injected failure is returned. A callback that is
  // already running is not waited for.
  d.connected = false;
  d.excluded.clear();
  return f;
}

void HastrelTestReset(void) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  // Waits for callbacks in progress, so this must not be called from inside one.
  std::unique_lock<std::shared_mutex> cb(d.cb_mu);
  d.registered = d.running = true;
  d.connected = false;
  d.threads = 0;
  d.context = nullptr;
  d.excluded.clear();
  d.fail.clear();
  d.calls.clear();
  d.scan = nullptr;
  d.restart = nullptr;
}

void HastrelTestSetDriver(bool registered, bool running) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  d.registered = registered;
  d.running = running;
}

void HastrelTestFail(const char* call, FLSTATUS status) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  // Status 0 means success, so it clears the entry. Other values stay in force for later calls
  // too.
  if (status == 0) {
    d.fail.erase(call);
  } else {
    d.fail[call] = status;
  }
}

int HastrelTestCalls(const char* call) {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.mu);
  // find leaves the map unchanged, so asking about a call that was not made adds no entry.
  auto it = d.calls.find(call);
  return it == d.calls.end() ? 0 : it->second;
}

bool HastrelTestConnected(void) {
  std::lock_guard<std::mutex> lock(D().mu);
  return D().connected;
}

void HastrelTestSetConnected(bool connected) {
  std::lock_guard<std::mutex> lock(D().mu);
  // Changes the flag alone. Exclusions and context stay, unlike after FlStopScanner.
  D().connected = connected;
}

uint32_t HastrelTestThreads(void) {
  std::lock_guard<std::mutex> lock(D().mu);
  return D().threads;
}

void* HastrelTestContext(void) {
  std::lock_guard<std::mutex> lock(D().mu);
  return D().context;
}

bool HastrelTestExcluded(int32_t pid) {
  std::lock_guard<std::mutex> lock(D().mu);
  return D().excluded.count(pid) != 0;
}

// Returns -1 without a connection, 0 when the flags ask for no verdict, and 1 with *bits set. In
// the first two cases *bits is left as it was.
int HastrelTestInject(int32_t pid, const char* path, uint32_t seq, uint64_t size, uint32_t flags,
                      uint32_t* bits) {
  auto& d = D();
  void* context;
  {
    // mu is released before the callback runs, so the callback may call entry points that take it.
    // A stop can therefore slip in between, and the callback then still gets the context read
    // here.
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.connected) return -1;
    context = d.context;
  }
  std::shared_lock<std::shared_mutex> cb(d.cb_mu);
  uint32_t code = 0;
  bool called = false;
  if (d.scan) {
    // The queue's 32-bit sequence number, zero-extended.
    code = d.scan(0, pid, const_cast<PWCHAR>(path), nullptr, static_cast<uint64_t>(seq), size, flags, 0, 0,
                  context);
    called = true;
  }
  // Checked after the callback, which sees such requests too; its code is dropped.
  if (flags & FL_REQ_NO_VERDICT) return 0;
  *bits = called ? VerdictBits(code) : static_cast<uint32_t>(QX_SCAN_RESULT_CLEAN);
  return 1;
}

bool HastrelTestRestart(uint32_t status, uint32_t flags) {
  auto& d = D();
  void* context;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    context = d.context;
  }
  std::shared_lock<std::shared_mutex> cb(d.cb_mu);
  // Called whether or not the scanner is connected, with the last stored context. Without a
  // callback the answer is false.
  return d.restart ? d.restart(status, flags, context) : false;
}

}  // extern "C"
