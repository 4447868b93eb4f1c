// Calls of the implementation from inside the process, with stream objects
// of the caller's own.
#include "tavro/services/rpc/in_process_streams.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tavro/services/schema/package.h"
#include "tavro/services/rpc/testing/fake_agent.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::services {
namespace {

using testing::FakeAgent;

class InProcess : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the package.
  void SetUp() override { ASSERT_TRUE(testing::EnsurePackage()); }
  FakeAgent fake_;
};

TEST_F(InProcess, CollectsEveryEvent) {
  // Without a limit argument the stream takes up to the largest size_t, so nothing is refused.
  CollectingStream<TavroAgent_ListScheduledScansServer> stream(RequestContext::Local());
  EXPECT_TRUE(fake_.ListScheduledScans(Empty(), stream).ok());
  auto got = stream.Messages();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].location(0), "/loc/0");
  EXPECT_EQ(got[9].location(0), "/loc/9");
  EXPECT_EQ(stream.Refused(), 0u);
}

// With three messages kept, the fourth Send finds size 3 >= limit 3, counts a refusal and returns
// the error, which the operation passes on.
TEST_F(InProcess, OperationStopsAtTheFirstFailingSend) {
  CollectingStream<TavroAgent_ListScheduledScansServer> stream(RequestContext::Local(), 3);
  base::Error err = fake_.ListScheduledScans(Empty(), stream);
  EXPECT_TRUE(err.Is(ErrStreamFull()));
  EXPECT_EQ(stream.Messages().size(), 3u);
  EXPECT_EQ(stream.Refused(), 1u);
  EXPECT_EQ(fake_.sends(), 4);  // three taken, the fourth refused, no fifth
}

TEST_F(InProcess, FuncStreamCarriesTheInternalContext) {
  std::vector<int> progress;
  FuncStream<TavroAgent_ScanStartServer> stream(RequestContext::Local(), [&](const ScanEvent& ev) {
    progress.push_back(ev.progress());
    return base::Error();
  });
  Scan scan;
  scan.set_id("sched-1");
  EXPECT_TRUE(fake_.ScanStart(scan, stream).ok());
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(fake_.identity(), AclLocalId());
  EXPECT_TRUE(fake_.internal());
  EXPECT_EQ(fake_.last_scan_id(), "sched-1");
}

TEST_F(InProcess, FuncStreamErrorIsReturnedUnchanged) {
  const base::Error stop = base::Error::New("enough");
  int calls = 0;
  FuncStream<TavroAgent_ScanStartServer> stream(RequestContext::Local(), [&](const ScanEvent&) {
    return ++calls == 2 ? stop : base::Error();
  });
  // Equality asks for more than Is(): the operation must hand back the function's error without
  // wrapping it. The count staying at 2 shows that no Send followed the failure.
  EXPECT_EQ(fake_.ScanStart(Scan(), stream), stop);
  EXPECT_EQ(calls, 2);
}

TEST_F(InProcess, CancellingTheCallerContextEndsAWaitingOperation) {
  base::Context done;
  // The stream's context holds a copy of done, so this works only because copies share their
  // cancellation.
  CollectingStream<TavroAgent_MonitorActivityServer> stream(RequestContext::Local(done));
  // MonitorActivity blocks until it is cancelled, so it needs a thread of its own while the test
  // cancels.
  std::thread call([&] { EXPECT_TRUE(fake_.MonitorActivity(Empty(), stream).Is(base::ErrCancelled())); });
  // Makes sure the operation is under way, so that the cancel ends a running call.
  fake_.monitor_started.Wait();
  done.Cancel();
  call.join();
  EXPECT_TRUE(fake_.monitor_ended.Cancelled());
}

// Eight threads send 100 messages each, 800 in all: 500 fill the stream and 300 are refused. The
// numbers come out exactly because Send holds the lock across both the size check and the append.
TEST_F(InProcess, ConcurrentSendsAreAllKept) {
  CollectingStream<TavroAgent_ApHistoryServer> stream(RequestContext(), 500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; i++) (void)stream.Send(ApEvent());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stream.Messages().size(), 500u);
  EXPECT_EQ(stream.Refused(), 300u);
}

TEST(RequestContext, NetworkAndLocal) {
  ASSERT_TRUE(testing::EnsurePackage());
  RequestContext any;
  EXPECT_EQ(any.Identity(), "*");
  EXPECT_FALSE(any.Internal());
  EXPECT_TRUE(any.Err().ok());

  RequestContext named("ui-client");
  EXPECT_EQ(named.Identity(), "ui-client");
  EXPECT_FALSE(named.Internal());

  // A network caller whose certificate names the internal identity is
  // still not internal.
  RequestContext spoof(AclLocalId());
  // The identity is only a string; internal_ is a separate flag that this constructor leaves
  // false.
  EXPECT_FALSE(spoof.Internal());

  base::Context done;
  RequestContext local = RequestContext::Local(done);
  EXPECT_TRUE(local.Internal());
  EXPECT_EQ(local.Identity(), AclLocalId());
  // Cancelled after the context was made, to show that it follows the caller's later cancel.
  done.Cancel();
  EXPECT_TRUE(local.Done().Cancelled());
  EXPECT_TRUE(local.Err().Is(base::ErrCancelled()));
}

}  // namespace
}  // namespace tavro::services
