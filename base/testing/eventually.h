// Waiting in tests for what another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace tavro::base::testing {

// Polls `pred` until it holds or about ten seconds have passed; its last
// answer. The bound only keeps a broken test from hanging.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace tavro::base::testing
