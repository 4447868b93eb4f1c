#include "tavro/agent/report_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Until they are filled in, the operations answer as the placeholder
// service does, and streams send nothing.
TEST(ReportHandlerTest, AnswersAsThePlaceholder) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  ReportHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  {
    services::CollectingStream<services::TavroAgent_ScanHistoryServer> stream(ctx);
    base::Error err = h.ScanHistory(services::Empty(), stream);
    EXPECT_EQ(err.Text(), "ScanHistory not implemented");
    EXPECT_TRUE(stream.Messages().empty()) << "ScanHistory";
  }
  {
    services::ScanSummary resp;
    base::Error err = h.ScanReportSummary(ctx, services::Scan(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "ScanReportSummary";
    EXPECT_EQ(err.Text(), "ScanReportSummary not implemented");
  }
  {
    services::CollectingStream<services::TavroAgent_ScanReportThreatsServer> stream(ctx);
    base::Error err = h.ScanReportThreats(services::Scan(), stream);
    EXPECT_EQ(err.Text(), "ScanReportThreats not implemented");
    EXPECT_TRUE(stream.Messages().empty()) << "ScanReportThreats";
  }
  {
    services::ScanReportRemoveResponse resp;
    base::Error err = h.RemoveScanReport(ctx, services::ScanReportRemoveRequest(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "RemoveScanReport";
    EXPECT_EQ(err.Text(), "RemoveScanReport not implemented");
  }
}

}  // namespace
}  // namespace tavro::agent
