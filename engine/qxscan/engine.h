// The library-wide state behind the C entry points: the definitions in force
// and the table of live instances. Definitions are swapped whole under a
// lock; every scan keeps the set it started with, so a switch never changes
// the signatures under a running scan and a refused folder changes nothing.
//
// Each handle keeps its own snapshot of the definitions, taken again only
// after a switch, so a scan takes no library-wide lock but the shared one
// that finds its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/include/qxscan.h"
#include "engine/qxscan/definitions.h"
#include "engine/qxscan/instance.h"

namespace tavro::qxscan {

class Engine {
 public:
  static Engine& Get();

  int32_t Initialize(const char* folder, const InitializeParams* params);
  std::shared_ptr<const Definitions> Current() const;

  int32_t CreateInstance(HTHREATSCANNER* out);
  // The instance behind a handle, or null for an unknown or destroyed one.
  std::shared_ptr<Instance> Find(HTHREATSCANNER h) const;
  int32_t DestroyInstance(HTHREATSCANNER h);

  // `handle` >= 0: the caller's descriptor of the file named `object` (see
  // Instance::Scan).
  int32_t Scan(HTHREATSCANNER h, int32_t object_type, const char* object, int32_t clean,
               int32_t* status, int32_t* threat_type, int64_t* bytes, const char* display,
               int handle = -1);

 private:
  Engine() = default;

  // One live instance and the definitions its scans use.
  struct Handle {
    explicit Handle(std::shared_ptr<Instance> i) : inst(std::move(i)) {}
    const std::shared_ptr<Instance> inst;
    // Held for the whole of a scan, so its snapshot stays put.
    std::mutex mu;
    uint64_t generation = 0;
    std::shared_ptr<const Definitions> defs;
  };
  std::shared_ptr<Handle> FindHandle(HTHREATSCANNER h) const;

  std::mutex load_mu_;  // one load at a time, so the last call wins
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Definitions> defs_;
  // Bumped with every switch of defs_, under mu_.
  std::atomic<uint64_t> generation_{0};
  std::unordered_map<uintptr_t, std::shared_ptr<Handle>> instances_;
  uintptr_t next_id_ = 0;
};

}  // namespace tavro::qxscan
