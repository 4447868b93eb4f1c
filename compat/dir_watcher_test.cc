/*
 * Runs the real inotify watcher on a temporary directory. The kernel queues events from Add
 * onwards, so a test adds the directory, makes a change and then reads the event on the same
 * thread.
 */
#include "compat/dir_watcher.h"
#include "base/testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::compat {
namespace {

class DirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = NewDirWatcher();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    w_ = std::move(w.value());
  }
  void TearDown() override {
    w_.reset();
  }
  // Next has no timeout, so call this only after a change that yields an event.
  WatchEvent NextEvent() {
    WatchEvent ev;
    base::Error err;
    EXPECT_EQ(w_->Next(&ev, &err), DirWatcher::Wait::kEvent) << err.Text();
    return ev;
  }
  base::testing::TempDir tmp_{"dirwatcher"};
  // Must stay below tmp_, since members are initialised in declaration order.
  std::string dir_ = tmp_.path();
  std::unique_ptr<DirWatcher> w_;
};

TEST_F(DirWatcherTest, CreateWriteRemoveOfDirectEntries) {
  ASSERT_TRUE(w_->Add(dir_).ok());
  const std::string f = dir_ + "/a";
  { std::ofstream(f).flush(); }
  // Opening a new file without writing to it gives a creation and no write event.
  WatchEvent ev = NextEvent();
  EXPECT_EQ(ev.path, f);
  EXPECT_EQ(ev.ops, kWatchCreate);

  { std::ofstream(f, std::ios::app) << "x"; }
  ev = NextEvent();
  EXPECT_EQ(ev.path, f);
  EXPECT_EQ(ev.ops, kWatchWrite);

  ASSERT_EQ(unlink(f.c_str()), 0);
  ev = NextEvent();
  EXPECT_EQ(ev.ops, kWatchRemove);
}

TEST_F(DirWatcherTest, SubDirectoryEntriesAreNotWatched) {
  ASSERT_TRUE(w_->Add(dir_).ok());
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  WatchEvent ev = NextEvent();  // the sub-directory's own creation
  EXPECT_EQ(ev.path, dir_ + "/sub");
  EXPECT_EQ(ev.ops, kWatchCreate);
  { std::ofstream(dir_ + "/sub/inner").flush(); }
  { std::ofstream(dir_ + "/marker").flush(); }
  // Events arrive in order, so getting the marker next shows that sub/inner produced none.
  ev = NextEvent();
  EXPECT_EQ(ev.path, dir_ + "/marker");
}

TEST_F(DirWatcherTest, InterruptWakesWaiter) {
  ASSERT_TRUE(w_->Add(dir_).ok());
  DirWatcher::Wait got = DirWatcher::Wait::kEvent;
  std::thread t([&] {
    WatchEvent ev;
    base::Error err;
    got = w_->Next(&ev, &err);
  });
  // This may run before or after the thread enters poll; both ways end in kInterrupted.
  w_->Interrupt();
  t.join();
  // Read only after the join, which orders it after the thread's write.
  EXPECT_EQ(got, DirWatcher::Wait::kInterrupted);
  // Stays interrupted.
  WatchEvent ev;
  base::Error err;
  EXPECT_EQ(w_->Next(&ev, &err), DirWatcher::Wait::kInterrupted);
}

TEST_F(DirWatcherTest, AddErrors) {
  base::Error err = w_->Add(dir_ + "/missing");
  EXPECT_EQ(err.Text(), "watch " + dir_ + "/missing: no such file or directory");
  { std::ofstream(dir_ + "/file").flush(); }
  err = w_->Add(dir_ + "/file");
  EXPECT_EQ(err.Text(), "watch " + dir_ + "/file: not a directory");
  EXPECT_TRUE(w_->Close().ok());
  EXPECT_TRUE(w_->Close().ok());  // second close is a no-op
  EXPECT_EQ(w_->Add(dir_), ErrWatcherClosed());
  WatchEvent ev;
  // With nothing queued and the descriptor gone, Next returns at once instead of polling.
  EXPECT_EQ(w_->Next(&ev, &err), DirWatcher::Wait::kClosed);
}

}  // namespace
}  // namespace tavro::compat
