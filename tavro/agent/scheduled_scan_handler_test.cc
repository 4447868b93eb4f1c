#include "tavro/agent/scheduled_scan_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Until they are filled in, the operations answer as the placeholder
// service does, and streams send nothing.
TEST(ScheduledScanHandlerTest, AnswersAsThePlaceholder) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  ScheduledScanHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  {
    services::Empty resp;
    base::Error err = h.ScheduleScan(ctx, services::ScheduledScan(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "ScheduleScan";
    EXPECT_EQ(err.Text(), "ScheduleScan not implemented");
  }
  {
    services::CollectingStream<services::TavroAgent_ListScheduledScansServer> stream(ctx);
    base::Error err = h.ListScheduledScans(services::Empty(), stream);
    EXPECT_EQ(err.Text(), "ListScheduledScans not implemented");
    EXPECT_TRUE(stream.Messages().empty()) << "ListScheduledScans";
  }
  {
    services::Empty resp;
    base::Error err = h.RemoveScheduledScan(ctx, services::ScheduledScanId(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "RemoveScheduledScan";
    EXPECT_EQ(err.Text(), "RemoveScheduledScan not implemented");
  }
  {
    services::ScheduledScanInfo resp;
    base::Error err = h.GetScheduledScanInfo(ctx, services::Empty(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "GetScheduledScanInfo";
    EXPECT_EQ(err.Text(), "GetScheduledScanInfo not implemented");
  }
}

}  // namespace
}  // namespace tavro::agent
