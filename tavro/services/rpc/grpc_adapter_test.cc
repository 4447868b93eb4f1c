// The dispatch of services.TavroAgent through the real server on a unix
// socket, driven by the generated client.
#include "tavro/services/rpc/grpc_adapter.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/fake_agent.h"
#include "tavro/services/rpc/testing/grpc_client.h"

namespace tavro::services {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Deadline;
using testing::FakeAgent;
using testing::kFakeErrorText;
using testing::RawUnary;

using base::testing::TempDir;

// A server on a unix socket serving `impl`, with a generated client.
class Served {
 public:
  // A constructor cannot use ASSERT, so a failed New only records a failure and leaves server
  // null. Each test that uses this class therefore checks s.server before it makes a call.
  explicit Served(TavroAgentServer* impl) {
    RpcServerOptions o;
    o.addr_type = "unix";
    o.address = dir_.path() + "/agent.sock";
    auto s = RpcServer::New(o, impl);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (s.ok()) server = std::move(s.value());
    // The fallback address keeps channel and stub usable objects when there is no server; calls on
    // them then fail instead of dereferencing null.
    channel = grpc::CreateChannel(server ? server->Target() : "unix:/nonexistent",
                                  grpc::InsecureChannelCredentials());
    stub = TavroAgent::NewStub(channel);
  }
  std::string socket() const { return dir_.path() + "/agent.sock"; }

  std::unique_ptr<RpcServer> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<TavroAgent::Stub> stub;

 private:
  // Declared last, so it is destroyed first, before the server. The server's destructor copes with
  // that, since RemoveSocket unlinks only a socket that lstat still finds.
  TempDir dir_;
};

// A ClientContext can be neither copied nor moved and serves a single call, hence a fresh one on
// the heap each time. The deadline turns a hanging call into a failed test.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(Deadline());
  return c;
}

// The placeholder's errors pass through ToStatus and become UNKNOWN, while gRPC itself answers
// UNIMPLEMENTED for a name it does not know. The code therefore tells whether a call got as far as
// the implementation.
TEST(GrpcAdapter, EveryFullMethodNameReachesItsOperation) {
  UnimplementedTavroAgentServer placeholder;
  Served s(&placeholder);
  ASSERT_TRUE(s.server);
  for (const MethodInfo& m : TavroAgentMethods()) {
    grpc::Status st = RawUnary(s.channel, std::string(m.full_name), "");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << m.full_name;
    EXPECT_EQ(st.error_message(), std::string(m.name) + " not implemented");
  }
  // Names are exact: another case or service is not this service.
  for (const char* wrong : {"/services.TavroAgent/getFeatures", "/services.Tavroagent/GetFeatures",
                            "/TavroAgent/GetFeatures", "/services.TavroAgent/Nope"}) {
    EXPECT_EQ(RawUnary(s.channel, wrong, "").error_code(), grpc::StatusCode::UNIMPLEMENTED)
        << wrong;
  }
}

TEST(GrpcAdapter, GeneratedClientReachesEveryOperation) {
  UnimplementedTavroAgentServer placeholder;
  Served s(&placeholder);
  ASSERT_TRUE(s.server);
  // Counts the expanded blocks, so that an operation dropped from the list is noticed even though
  // the remaining ones still pass.
  int calls = 0;
#define CALL_UNARY(name, Req, Resp)                                      \
  {                                                                      \
    auto c = Ctx();                                                      \
    Resp resp;                                                           \
    grpc::Status st = s.stub->name(c.get(), Req(), &resp);               \
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << #name;      \
    EXPECT_EQ(st.error_message(), #name " not implemented");             \
    calls++;                                                             \
  }
// A stream reports its error only at the end: the first Read fails because no message was sent,
// and Finish then gives the status.
#define CALL_STREAM(name, Req, Resp)                                     \
  {                                                                      \
    auto c = Ctx();                                                      \
    auto reader = s.stub->name(c.get(), Req());                          \
    Resp resp;                                                           \
    EXPECT_FALSE(reader->Read(&resp)) << #name;                          \
    grpc::Status st = reader->Finish();                                  \
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << #name;      \
    EXPECT_EQ(st.error_message(), #name " not implemented");             \
    calls++;                                                             \
  }
  // The same list declares the adapter's methods, so an operation added there is called here
  // without further work; only the expected count has to change.
  TAVRO_AGENT_OPERATIONS(CALL_UNARY, CALL_STREAM)
#undef CALL_UNARY
#undef CALL_STREAM
  EXPECT_EQ(calls, 37);
}

TEST(GrpcAdapter, RequestsArriveAsSent) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  // An empty body is a message with every field at zero.
  ASSERT_TRUE(RawUnary(s.channel, "/services.TavroAgent/ToggleFeature", "").ok());
  // Compares whole messages, so a field added to FeatureState later is covered too.
  EXPECT_TRUE(MessageDifferencer::Equals(fake.last_toggle(), FeatureState()));
  EXPECT_EQ(fake.toggles(), 1);

  FeatureState sent;
  // Both fields get values other than zero, so that one lost on the way would differ from what was
  // sent.
  sent.set_feature(static_cast<FeatureType>(2));
  sent.set_active(true);
  Empty out;
  auto c = Ctx();
  ASSERT_TRUE(s.stub->ToggleFeature(c.get(), sent, &out).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(fake.last_toggle(), sent));
  EXPECT_EQ(fake.toggles(), 2);
}

// The tag byte 0x0a is 1 << 3 | 2, field 1 with a length before its data. The length 0x7f
// announces 127 bytes, but only one follows, so parsing fails.
TEST(GrpcAdapter, UndecodableRequestNeverReachesTheImplementation) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  // Field 1 as a length-delimited value whose length runs past the end.
  grpc::Status st = RawUnary(s.channel, "/services.TavroAgent/ToggleFeature", "\x0a\x7f\x01");
  EXPECT_FALSE(st.ok());
  // UNKNOWN is what ToStatus makes of an ordinary implementation error; a different code shows
  // that the call failed before that.
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(fake.toggles(), 0);
}

TEST(GrpcAdapter, StreamOfThreeThenSuccess) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  Scan scan;
  scan.set_id("scan-1");
  auto c = Ctx();
  auto reader = s.stub->ScanStart(c.get(), scan);
  std::vector<int> progress;
  ScanEvent ev;
  // Read blocks until a message arrives and returns false at the end of the stream, whether it
  // ended well or not. Only Finish, called after that, tells which.
  while (reader->Read(&ev)) {
    EXPECT_EQ(ev.id(), "scan-1");
    progress.push_back(ev.progress());
  }
  grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(fake.last_scan_id(), "scan-1");
}

// A stream without messages is a success, not an error: Read fails at once, yet the status is OK.
TEST(GrpcAdapter, StreamThatReturnsAtOnceEndsNormally) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  auto c = Ctx();
  auto reader = s.stub->ScanHistory(c.get(), Empty());
  ScanReport r;
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST(GrpcAdapter, ImplementationErrorsArriveAsUnknownWithTheirText) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  {
    auto c = Ctx();
    Empty out;
    grpc::Status st = s.stub->SetGeneralOptions(c.get(), GeneralOptions(), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), kFakeErrorText);
  }
  {
    // After one event, the error ends the stream.
    auto c = Ctx();
    auto reader = s.stub->ScanResume(c.get(), Scan());
    ScanEvent ev;
    int n = 0;
    while (reader->Read(&ev)) n++;
    grpc::Status st = reader->Finish();
    // The event sent before the error still reaches the client; the error does not discard it.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), kFakeErrorText);
  }
}

// The unix socket is served without TLS here, so there is no certificate to take a name from and
// CallerIdentity falls back to "*". The adapter's contexts are not made by Local(), so they are
// not internal.
TEST(GrpcAdapter, CallerWithoutTlsIsAnyAndNeverInternal) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  auto c = Ctx();
  Features f;
  ASSERT_TRUE(s.stub->GetFeatures(c.get(), Empty(), &f).ok());
  EXPECT_EQ(f.status_size(), 1);
  EXPECT_EQ(fake.identity(), "*");
  EXPECT_FALSE(fake.internal());
}

TEST(GrpcAdapter, ClientCancelEndsTheCallContext) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  // No deadline here, unlike Ctx(): one that expired would end the call as well and blur what the
  // cancel did.
  grpc::ClientContext c;
  auto reader = s.stub->MonitorActivity(&c, Empty());
  // Cancelling before the handler runs could end the call without the implementation ever being
  // entered, and monitor_ended would then never be cancelled.
  ASSERT_TRUE(fake.monitor_started.WaitFor(std::chrono::seconds(30)));
  auto start = std::chrono::steady_clock::now();
  c.TryCancel();
  // A generous bound against a loaded machine; the watcher looks at a new
  // call within kCancelPoll, at one in flight for long within kCancelPollMax.
  EXPECT_TRUE(fake.monitor_ended.WaitFor(std::chrono::seconds(10)));
  auto took = std::chrono::steady_clock::now() - start;
  // The time goes into the test report only; no check depends on it.
  RecordProperty("cancel_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// The watcher's waits double from 20 ms: 20, 40, 80, 160, 320 and 640 add up to 1260 ms, after
// which the cap of 1000 ms applies. Sleeping for 2000 ms thus reaches the longest wait before the
// cancel.
TEST(GrpcAdapter, ClientCancelEndsACallInFlightForLong) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  grpc::ClientContext c;
  auto reader = s.stub->MonitorActivity(&c, Empty());
  ASSERT_TRUE(fake.monitor_started.WaitFor(std::chrono::seconds(30)));
  // Not a wait for an event: the time in which the watcher's wait between
  // two looks grows to its longest.
  std::this_thread::sleep_for(2 * kCancelPollMax);
  // The long wait alone must not end the call, or the check after the cancel would prove nothing.
  EXPECT_FALSE(fake.monitor_ended.Cancelled());
  c.TryCancel();
  EXPECT_TRUE(fake.monitor_ended.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(GrpcAdapter, ServerStopEndsCallsInFlight) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  grpc::ClientContext c;
  auto reader = s.stub->MonitorActivity(&c, Empty());
  ASSERT_TRUE(fake.monitor_started.WaitFor(std::chrono::seconds(30)));
  // Stop shuts down with a deadline already past, which cancels the calls in flight, and then
  // waits for them. That is why the next line can look at monitor_ended without waiting.
  s.server->Stop();  // returns only once the handler has returned
  EXPECT_TRUE(fake.monitor_ended.Cancelled());
  // Only failure is checked, as the test does not fix which code a client sees when the server
  // stops.
  EXPECT_FALSE(reader->Finish().ok());
  // A second Stop finds stopped_ set and returns without shutting anything down again.
  s.server->Stop();
}

TEST(GrpcAdapter, ClientGoneMakesSendFail) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  {
    grpc::ClientContext c;
    auto reader = s.stub->ListScheduledScans(&c, Empty());
    ScheduledScan first;
    ASSERT_TRUE(reader->Read(&first));
    c.TryCancel();
    // The status is ignored because the cancel races with the handler.
    reader->Finish();
  }
  // Stopping first makes the count final, since no handler runs any more. At least one Send must
  // have happened, because the client read a message.
  s.server->Stop();
  // The handler stopped at a failing Send or finished all ten before the
  // cancel arrived; it never sent more than ten.
  EXPECT_GE(fake.sends(), 1);
  EXPECT_LE(fake.sends(), 10);
}

TEST(GrpcAdapter, SocketFileRemovedWhenTheServerGoes) {
  FakeAgent fake;
  Served s(&fake);
  ASSERT_TRUE(s.server);
  EXPECT_TRUE(std::filesystem::exists(s.socket()));
  // The destructor stops the server and then removes the socket file. One left behind would make
  // the next New on this path fail with "address already in use".
  s.server.reset();
  EXPECT_FALSE(std::filesystem::exists(s.socket()));
}

TEST(GrpcAdapter, ToStatus) {
  EXPECT_TRUE(ToStatus(base::Error()).ok());
  grpc::Status st = ToStatus(base::Error::New("x: y"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "x: y");
  // The expected text comes from the error itself, so the test does not depend on the wording of
  // ErrNotExist().
  EXPECT_EQ(ToStatus(base::ErrNotExist().Prefix("open /a")).error_message(),
            base::ErrNotExist().Prefix("open /a").Text());
}

}  // namespace
}  // namespace tavro::services
