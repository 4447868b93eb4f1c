#include "tavro/agent/scan_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Without a scan plugin in the container a scan is created but cannot
// start; it stays created and can be stopped. (Scans that run are tested
// with the real plugin in scan_manager_test.cc.)
TEST(ScanHandlerTest, WithoutAScanPluginNothingStarts) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  ScanHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  services::Scan scan;
  ASSERT_TRUE(h.ScanCreate(ctx, services::ScanCreateRequest(), &scan).ok());
  EXPECT_FALSE(scan.id().empty());
  services::CollectingStream<services::TavroAgent_ScanStartServer> stream(ctx);
  EXPECT_EQ(h.ScanStart(scan, stream).Text(), "scan plugin not available");
  EXPECT_TRUE(stream.Messages().empty());
  EXPECT_EQ(h.Manager().State(scan.id()).first, ScanState::kCreated);
  services::Empty empty;
  EXPECT_TRUE(h.ScanStop(ctx, scan, &empty).ok());
  EXPECT_FALSE(h.Manager().State(scan.id()).second);
}

// The configured maximum suspension reaches the scan manager; 0 means
// 180 seconds.
TEST(ScanHandlerTest, MaximumSuspensionFromTheConfiguration) {
  HandlerDeps deps;
  EXPECT_EQ(ScanHandler(deps).Manager().MaxSuspend(), std::chrono::seconds(180));
  deps.max_suspend_timeout = std::chrono::minutes(5);
  EXPECT_EQ(ScanHandler(deps).Manager().MaxSuspend(), std::chrono::minutes(5));
}

}  // namespace
}  // namespace tavro::agent
