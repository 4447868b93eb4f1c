/*
 * Compares the operation list with the generated protobuf descriptor, then uses the same list to
 * call each operation of the placeholder. The first test goes position by position, so two swapped
 * operations fail it just as a renamed one does. The second expands the list into one block per
 * operation, and each call must fail under its own name.
 */
#include "tavro/services/rpc/tavro_agent_server.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::services {
namespace {

TEST(TavroAgentServer, MethodTableMatchesTheSchema) {
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      std::string(kServiceName));
  ASSERT_NE(svc, nullptr);
  // Fatal, because the loop below indexes the table by the descriptor's count and would run past
  // its end if that were larger.
  ASSERT_EQ(svc->method_count(), static_cast<int>(kTavroAgentMethodCount));
  int streaming = 0;
  for (int i = 0; i < svc->method_count(); i++) {
    const auto* m = svc->method(i);
    const MethodInfo& info = TavroAgentMethods()[i];
    EXPECT_EQ(info.name, m->name());
    EXPECT_EQ(info.full_name, "/" + svc->full_name() + "/" + m->name());
    EXPECT_EQ(info.full_name, FullMethodName(info.name));
    EXPECT_EQ(info.server_streaming, m->server_streaming()) << m->name();
    EXPECT_FALSE(m->client_streaming());
    streaming += info.server_streaming ? 1 : 0;
  }
  // Nine streaming operations out of 37 leave 28 unary ones.
  EXPECT_EQ(streaming, 9);
  EXPECT_EQ(FullMethodName("SetScheduledScansOptions"),
            "/services.TavroAgent/SetScheduledScansOptions");
  EXPECT_EQ(svc->file()->name(), "tavro.proto");
}

TEST(TavroAgentServer, PlaceholderFailsEveryOperationByName) {
  ASSERT_TRUE(testing::EnsurePackage());
  UnimplementedTavroAgentServer impl;
  RequestContext ctx = RequestContext::Local();
  // Collects the name from each expanded block; the size at the end shows that no operation of the
  // list was passed over.
  std::set<std::string> seen;
// The braces give each operation its own `resp` and `err`, so the blocks can follow one another in
// one function.
#define CHECK_UNARY(name, Req, Resp)                      \
  {                                                       \
    Resp resp;                                            \
    base::Error err = impl.name(ctx, Req(), &resp);       \
    EXPECT_EQ(err.Text(), #name " not implemented");      \
    EXPECT_TRUE(err.Is(ErrNotImplemented()));             \
    seen.insert(#name);                                   \
  }
#define CHECK_STREAM(name, Req, Resp)                              \
  {                                                                \
    CollectingStream<TavroAgent_##name##Server> stream(ctx);       \
    base::Error err = impl.name(Req(), stream);                    \
    EXPECT_EQ(err.Text(), #name " not implemented");               \
    EXPECT_TRUE(err.Is(ErrNotImplemented()));                      \
    EXPECT_TRUE(stream.Messages().empty());                        \
    seen.insert(#name);                                            \
  }
  TAVRO_AGENT_OPERATIONS(CHECK_UNARY, CHECK_STREAM)
#undef CHECK_UNARY
#undef CHECK_STREAM
  EXPECT_EQ(seen.size(), kTavroAgentMethodCount);
}

}  // namespace
}  // namespace tavro::services
