// What the task kinds share for their activity events and their clock.
#pragma once

#include <memory>
#include <utility>

#include "base/clock.h"
#include "tavro/services/core_services.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::tasks {

// Hands `ev` to the broadcaster, if there is one. Callers hold no lock of
// their own here: a listener may call back into whoever published.
inline void Publish(services::ActivityBroadcaster* bcast, ::services::ActivityEvent ev) {
  if (bcast == nullptr) return;
  bcast->Submit(std::make_shared<const ::services::ActivityEvent>(std::move(ev)));
}

// The clock of a task's time stamps: the system's unless a test set one.
class TaskClock {
 public:
  void SetClock(base::Clock* clock) { clock_ = clock != nullptr ? clock : &base::Clock::System(); }
  base::Clock& clock() const { return *clock_; }

 private:
  base::Clock* clock_ = &base::Clock::System();
};

}  // namespace tavro::tasks
