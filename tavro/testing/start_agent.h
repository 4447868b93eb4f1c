// The usual first step of a black-box test, apart from agent_process.h so that
// the fixture library itself does not compile the test framework's headers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tavro/testing/agent_process.h"

namespace tavro::testing {

// Makes and starts an agent; null, with the failure recorded in the running
// test, when either step fails.
inline std::unique_ptr<AgentProcess> StartAgent(AgentProcessOptions options = {}) {
  auto a = AgentProcess::Make(std::move(options));
  EXPECT_TRUE(a.ok()) << a.error().Text();
  if (!a.ok()) return nullptr;
  base::Error err = (*a)->Start();
  EXPECT_FALSE(err) << err.Text();
  return err ? nullptr : std::move(*a);
}

}  // namespace tavro::testing
