// A DirWatcher driven by a test: it pushes events, errors and the end of the
// stream, and can make Add fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/dir_watcher.h"

namespace tavro::compat {

class FakeDirWatcher : public DirWatcher {
 public:
  // State shared with the test after the watcher has been handed over.
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    struct Item {
      Wait kind;
      WatchEvent event;
      base::Error error;
    };
    std::deque<Item> items;
    std::vector<std::string> added;
    base::Error add_error;
    bool interrupted = false;
    bool closed = false;
    int waiting = 0;  // Next calls blocked right now

    void Push(Wait kind, WatchEvent ev = {}, base::Error err = {}) {
      std::lock_guard<std::mutex> lock(mu);
      items.push_back(Item{kind, std::move(ev), std::move(err)});
      cv.notify_all();
    }
    void PushEvent(std::string path, uint32_t ops) { Push(Wait::kEvent, WatchEvent{std::move(path), ops}); }
    void PushError(base::Error err) { Push(Wait::kError, {}, std::move(err)); }
    void PushEnd() { Push(Wait::kClosed); }
    // Waits until the consumer has taken every item and waits again.
    void WaitDrained() {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return items.empty() && waiting > 0; });
    }
  };

  explicit FakeDirWatcher(std::shared_ptr<Control> c) : c_(std::move(c)) {}

  base::Error Add(const std::string& dir) override {
    std::lock_guard<std::mutex> lock(c_->mu);
    if (c_->closed) return ErrWatcherClosed();
    if (c_->add_error) return c_->add_error;
    c_->added.push_back(dir);
    return {};
  }

  Wait Next(WatchEvent* event, base::Error* error) override {
    std::unique_lock<std::mutex> lock(c_->mu);
    ++c_->waiting;
    c_->cv.notify_all();
    c_->cv.wait(lock, [&] { return c_->interrupted || !c_->items.empty(); });
    --c_->waiting;
    if (c_->interrupted) return Wait::kInterrupted;
    auto item = std::move(c_->items.front());
    c_->items.pop_front();
    c_->cv.notify_all();
    *event = std::move(item.event);
    *error = std::move(item.error);
    return item.kind;
  }

  void Interrupt() override {
    std::lock_guard<std::mutex> lock(c_->mu);
    c_->interrupted = true;
    c_->cv.notify_all();
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(c_->mu);
    c_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<Control> c_;
};

}  // namespace tavro::compat
