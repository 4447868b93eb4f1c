#include "tavro/agent/detection_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Until they are filled in, the operations answer as the placeholder
// service does, and streams send nothing.
TEST(DetectionHandlerTest, AnswersAsThePlaceholder) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  DetectionHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  {
    services::CollectingStream<services::TavroAgent_ApHistoryServer> stream(ctx);
    base::Error err = h.ApHistory(services::Empty(), stream);
    EXPECT_EQ(err.Text(), "ApHistory not implemented");
    EXPECT_TRUE(stream.Messages().empty()) << "ApHistory";
  }
  {
    services::CollectingStream<services::TavroAgent_ApPendingRemediationServer> stream(ctx);
    base::Error err = h.ApPendingRemediation(services::Empty(), stream);
    EXPECT_EQ(err.Text(), "ApPendingRemediation not implemented");
    EXPECT_TRUE(stream.Messages().empty()) << "ApPendingRemediation";
  }
  {
    services::ApRemediationResponse resp;
    base::Error err = h.ApRemediate(ctx, services::ApRemediationRequest(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "ApRemediate";
    EXPECT_EQ(err.Text(), "ApRemediate not implemented");
  }
}

}  // namespace
}  // namespace tavro::agent
