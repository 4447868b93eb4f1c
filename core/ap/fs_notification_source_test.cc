/*
 * Tests the directory source in two ways: with the real watcher on a temporary folder, and with a
 * scripted one whose events and errors the test pushes itself. Requests arrive on the source's
 * worker thread and pass through a locked inbox to the test thread. Since delivery is
 * asynchronous, a test that expects no request first waits for a later one, for the script to
 * drain, or for Stop to join the worker.
 */
#include "core/ap/fs_notification_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "compat/fake_dir_watcher.h"
#include "core/ap/testing/seen_request.h"

namespace tavro::ap {
namespace {

using compat::FakeDirWatcher;

using testing::SeenRequest;

// Requests in arrival order, waited for one at a time.
class Inbox {
 public:
  // The callback runs on the worker thread and holds a bare pointer to the inbox, so the inbox
  // must outlive the worker. The path is copied because the view need not stay valid after the
  // call.
  OnAccessCallback Callback() {
    return [this](int64_t pid, std::string_view path, int64_t flags, uint64_t size, int64_t seq) {
      std::lock_guard<std::mutex> lock(mu_);
      q_.push_back(SeenRequest{pid, std::string(path), flags, size, seq});
      cv_.notify_all();
      return int64_t{0};
    };
  }
  SeenRequest Next() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before sleeping, so a request that came in earlier is not missed.
    // The limit of ten seconds turns a lost event into a failure instead of a hang.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !q_.empty(); })) {
      ADD_FAILURE() << "no request";
      return {};
    }
    SeenRequest r = q_.front();
    q_.pop_front();
    return r;
  }
  // A momentary count: zero proves something only once no further callback can come.
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SeenRequest> q_;
};

class FsSourceTest : public ::testing::Test {
 protected:
  void Touch(const std::string& p, const std::string& content = "") {
    // Append mode creates a missing file and keeps the content of an existing one. With empty
    // content nothing is written, so a new file brings a creation and no write.
    std::ofstream(p, std::ios::app) << content;
  }
  base::testing::TempDir tmp_{"apsrc"};
  // Must stay below tmp_, since members are initialised in the order of declaration.
  std::string dir_ = tmp_.path();
  Inbox inbox_;
};

TEST_F(FsSourceTest, CreationErrors) {
  auto missing = FsNotificationSource::New(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + dir_ + "/missing: no such file or directory");

  Touch(dir_ + "/file");
  bool made = false;
  // The factory records that it ran, which shows that the directory check comes first.
  auto file = FsNotificationSource::New(dir_ + "/file", [&]() -> base::Result<std::unique_ptr<compat::DirWatcher>> {
    made = true;
    return compat::NewDirWatcher();
  });
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text(), "not a directory");
  EXPECT_FALSE(made);  // no watcher created

  auto broken = FsNotificationSource::New(dir_, []() -> base::Result<std::unique_ptr<compat::DirWatcher>> {
    return base::Error::New("inotify_init1: too many open files");
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "inotify_init1: too many open files");
}

TEST_F(FsSourceTest, FilesCreatedAndWrittenBecomeRequests) {
  auto src = FsNotificationSource::New(dir_);
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_FALSE((*src)->IsActive());
  ASSERT_TRUE((*src)->Start(inbox_.Callback()).ok());
  EXPECT_TRUE((*src)->IsActive());

  Touch(dir_ + "/empty");
  SeenRequest first = inbox_.Next();
  EXPECT_EQ(first.pid, 0);
  EXPECT_EQ(first.path, dir_ + "/empty");
  EXPECT_EQ(first.flags, 0);
  EXPECT_EQ(first.size, 0u);
  // Nothing else raises the process-wide counter here, so the latest number is that of this
  // request.
  EXPECT_EQ(first.seq, LastFsEventId());

  Touch(dir_ + "/empty", "12345");
  SeenRequest write = inbox_.Next();
  EXPECT_EQ(write.path, dir_ + "/empty");
  EXPECT_EQ(write.size, 5u);
  // Numbers are compared relative to the first, as other tests in the process may have advanced
  // the counter.
  EXPECT_EQ(write.seq, first.seq + 1);

  // Removal and entries of sub-directories yield nothing; the new
  // sub-directory's own creation is a request like a file's.
  ASSERT_EQ(unlink((dir_ + "/empty").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  SeenRequest sub = inbox_.Next();
  EXPECT_EQ(sub.path, dir_ + "/sub");
  // Still only one higher: the removal in between took no number.
  EXPECT_EQ(sub.seq, write.seq + 1);
  Touch(dir_ + "/sub/inner");
  Touch(dir_ + "/marker");
  // The marker is touched last, so a request for sub/inner would have come out of the inbox ahead
  // of it.
  EXPECT_EQ(inbox_.Next().path, dir_ + "/marker");

  EXPECT_TRUE((*src)->Stop().ok());
  EXPECT_FALSE((*src)->IsActive());
  EXPECT_EQ(inbox_.Size(), 0u);
}

TEST_F(FsSourceTest, StartTwiceAndRestart) {
  auto src = FsNotificationSource::New(dir_);
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE((*src)->Start(inbox_.Callback()).ok());
  EXPECT_EQ((*src)->Start(inbox_.Callback()).Text(), "already started");
  EXPECT_TRUE((*src)->Stop().ok());
  // Stop has closed the watcher for good, so registering the directory fails and the source stays
  // inactive.
  EXPECT_EQ((*src)->Start(inbox_.Callback()), compat::ErrWatcherClosed());
  EXPECT_FALSE((*src)->IsActive());
  EXPECT_TRUE((*src)->Close().ok());
}

TEST_F(FsSourceTest, ExclusionsAndHealthAlwaysSucceed) {
  auto src = FsNotificationSource::New(dir_);
  ASSERT_TRUE(src.ok());
  // Zero and a negative pid are accepted as well; there is no range check.
  for (int64_t pid : {int64_t{0}, int64_t{42}, int64_t{-1}}) {
    auto r = (*src)->ExcludePid(pid);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    r = (*src)->RemoveExcludedPid(pid);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
  }
  EXPECT_TRUE((*src)->Verify());
}

// Swaps in the scripted watcher while the directory stays real, because the source still looks up
// each path on disk.
class FakeWatcherTest : public FsSourceTest {
 protected:
  void SetUp() override {
    FsSourceTest::SetUp();
    auto src = FsNotificationSource::New(dir_, [this]() -> base::Result<std::unique_ptr<compat::DirWatcher>> {
      return std::unique_ptr<compat::DirWatcher>(new FakeDirWatcher(control_));
    });
    ASSERT_TRUE(src.ok());
    src_ = std::move(src.value());
  }
  std::shared_ptr<FakeDirWatcher::Control> control_ = std::make_shared<FakeDirWatcher::Control>();
  // Declared last and so destroyed first: its destructor joins the worker while the control block
  // and the inbox still exist.
  std::unique_ptr<FsNotificationSource> src_;
};

TEST_F(FakeWatcherTest, OnlyCreationAndWriteOfExistingEntries) {
  ASSERT_TRUE(src_->Start(inbox_.Callback()).ok());
  EXPECT_EQ(control_->added, std::vector<std::string>{dir_});
  // Puts a real file of 3 bytes on disk for the lookup; the scripted watcher reports only what is
  // pushed.
  Touch(dir_ + "/kept", "abc");
  control_->PushError(base::Error::New("event queue overflow"));  // ignored
  control_->PushEvent(dir_ + "/kept", compat::kWatchRemove);
  control_->PushEvent(dir_ + "/kept", compat::kWatchRename);
  control_->PushEvent(dir_ + "/kept", compat::kWatchChmod);
  control_->PushEvent(dir_ + "/vanished", compat::kWatchCreate);  // lookup fails
  // The write bit is enough even with chmod beside it. This is the only push that yields a
  // request, so it must be the first one in the inbox.
  control_->PushEvent(dir_ + "/kept", compat::kWatchWrite | compat::kWatchChmod);
  SeenRequest r = inbox_.Next();
  EXPECT_EQ(r.path, dir_ + "/kept");
  EXPECT_EQ(r.size, 3u);
  control_->WaitDrained();
  EXPECT_EQ(inbox_.Size(), 0u);
  EXPECT_TRUE(src_->Stop().ok());
  EXPECT_TRUE(control_->closed);
}

TEST_F(FakeWatcherTest, FinalSymlinkNotFollowed) {
  ASSERT_EQ(symlink("/nonexistent/target", (dir_ + "/link").c_str()), 0);
  ASSERT_TRUE(src_->Start(inbox_.Callback()).ok());
  control_->PushEvent(dir_ + "/link", compat::kWatchCreate);
  SeenRequest r = inbox_.Next();
  EXPECT_EQ(r.path, dir_ + "/link");
  // The target does not exist, so following the link would fail and drop the event. lstat
  // describes the link itself, whose size is the length of its text, here 19.
  EXPECT_EQ(r.size, std::string("/nonexistent/target").size());
}

TEST_F(FakeWatcherTest, EndOfStreamEndsWorker) {
  ASSERT_TRUE(src_->Start(inbox_.Callback()).ok());
  // The worker returns at the end of the stream, but only Stop clears the active flag.
  control_->PushEnd();
  control_->PushEvent(dir_, compat::kWatchCreate);  // never read
  // The source stays active until stopped; Stop joins the ended worker.
  EXPECT_TRUE(src_->IsActive());
  EXPECT_TRUE(src_->Stop().ok());
  EXPECT_EQ(inbox_.Size(), 0u);
}

TEST_F(FakeWatcherTest, StartFailsWhenDirectoryCannotBeWatched) {
  control_->add_error = base::Error::New("watch: permission denied");
  EXPECT_EQ(src_->Start(inbox_.Callback()).Text(), "watch: permission denied");
  EXPECT_FALSE(src_->IsActive());
}

TEST_F(FakeWatcherTest, StopWithoutStartClosesWatcher) {
  EXPECT_TRUE(src_->Stop().ok());
  EXPECT_TRUE(control_->closed);
  // Only an active source has a worker to wake, so Stop goes straight to closing.
  EXPECT_FALSE(control_->interrupted);
  EXPECT_EQ(src_->Start(inbox_.Callback()), compat::ErrWatcherClosed());
}

// Stop from another thread while requests flow: the worker ends, and Stop
// returns only after the last callback.
TEST_F(FsSourceTest, StopWhileEventsFlow) {
  auto src = FsNotificationSource::New(dir_);
  ASSERT_TRUE(src.ok());
  std::atomic<bool> stopped{false};
  std::atomic<int> after{0};
  ASSERT_TRUE((*src)->Start([&](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t {
                       // Counts callbacks that run after Stop has returned; the flag is set only
                       // then.
                       if (stopped.load()) after++;
                       return 0;
                     }).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Appends to eight names in turn, so creations come first and writes follow without the folder
    // growing.
    for (int i = 0; !done.load(); ++i) Touch(dir_ + "/f" + std::to_string(i % 8), "x");
  });
  // Gives the worker time to be busy with requests when Stop arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*src)->Stop().ok());
  stopped = true;
  done = true;
  writer.join();
  EXPECT_EQ(after.load(), 0);
  EXPECT_FALSE((*src)->IsActive());
}

}  // namespace
}  // namespace tavro::ap
