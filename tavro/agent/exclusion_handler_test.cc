#include "tavro/agent/exclusion_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Until they are filled in, the operations answer as the placeholder
// service does, and streams send nothing.
TEST(ExclusionHandlerTest, AnswersAsThePlaceholder) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  ExclusionHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  {
    services::ExcludedPaths resp;
    base::Error err = h.GetExcludedPaths(ctx, services::Empty(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "GetExcludedPaths";
    EXPECT_EQ(err.Text(), "GetExcludedPaths not implemented");
  }
  {
    services::Empty resp;
    base::Error err = h.AddExcludedPaths(ctx, services::ExcludedPaths(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "AddExcludedPaths";
    EXPECT_EQ(err.Text(), "AddExcludedPaths not implemented");
  }
  {
    services::Empty resp;
    base::Error err = h.RemoveExcludedPaths(ctx, services::ExcludedPaths(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "RemoveExcludedPaths";
    EXPECT_EQ(err.Text(), "RemoveExcludedPaths not implemented");
  }
}

}  // namespace
}  // namespace tavro::agent
