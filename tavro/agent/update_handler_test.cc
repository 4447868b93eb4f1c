#include "tavro/agent/update_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Until they are filled in, the operations answer as the placeholder
// service does, and streams send nothing.
TEST(UpdateHandlerTest, AnswersAsThePlaceholder) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  UpdateHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  {
    services::PackageUpdatesResponse resp;
    base::Error err = h.GetPackageUpdates(ctx, services::Empty(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "GetPackageUpdates";
    EXPECT_EQ(err.Text(), "GetPackageUpdates not implemented");
  }
  {
    services::PackageUpdate resp;
    base::Error err = h.GetPackageUpdate(ctx, services::PackageUpdateInfoRequest(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "GetPackageUpdate";
    EXPECT_EQ(err.Text(), "GetPackageUpdate not implemented");
  }
  {
    services::Empty resp;
    base::Error err = h.HandlePackageUpdate(ctx, services::PackageUpdateRequest(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "HandlePackageUpdate";
    EXPECT_EQ(err.Text(), "HandlePackageUpdate not implemented");
  }
  {
    services::Empty resp;
    base::Error err = h.UpdateDefinitions(ctx, services::Empty(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "UpdateDefinitions";
    EXPECT_EQ(err.Text(), "UpdateDefinitions not implemented");
  }
}

}  // namespace
}  // namespace tavro::agent
