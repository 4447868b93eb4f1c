#include "tavro/agent/quarantine_handler.h"

#include <gtest/gtest.h>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::agent {
namespace {

// Until they are filled in, the operations answer as the placeholder
// service does, and streams send nothing.
TEST(QuarantineHandlerTest, AnswersAsThePlaceholder) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  QuarantineHandler h(HandlerDeps{});
  const services::RequestContext ctx = services::RequestContext::Local();
  {
    services::CollectingStream<services::TavroAgent_ListQuarantineServer> stream(ctx);
    base::Error err = h.ListQuarantine(services::Empty(), stream);
    EXPECT_EQ(err.Text(), "ListQuarantine not implemented");
    EXPECT_TRUE(stream.Messages().empty()) << "ListQuarantine";
  }
  {
    services::QuarantineUpdateResponse resp;
    base::Error err = h.UpdateQuarantine(ctx, services::QuarantineUpdateRequest(), &resp);
    EXPECT_TRUE(err.Is(services::ErrNotImplemented())) << "UpdateQuarantine";
    EXPECT_EQ(err.Text(), "UpdateQuarantine not implemented");
  }
}

}  // namespace
}  // namespace tavro::agent
