/*
 * Runs queued functions on a fixed set of POSIX threads under one mutex. A task enters through
 * _Add_Impl, is taken by a worker loop that looks at its own queue before the shared one, and
 * counts as busy until it has run and been released. Drain waits for that count and the queues to
 * reach zero. The thread wrapper aborts if destroyed unjoined, which shapes both failed
 * construction and shutdown.
 */
#include "src/Varrowin/Varrowin/Poolthread.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace qx {
namespace {

struct StartBlock {
  std::function<void()> body;
};

void* _startThread(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  block->body();
  return nullptr;
}

}  // namespace

size_t thread::SizedStack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("Could not initialized pthread_attr_t");
  size_t def = 0;
  int rc = pthread_attr_getstacksize(&attr, &def);
  pthread_attr_destroy(&attr);
  rlimit rl{};
  if (rc != 0 || getrlimit(RLIMIT_STACK, &rl) != 0) throw std::runtime_error("Could not get system stack size");
  size_t size = std::max<size_t>(def, 8192);
  // An unlimited soft limit says nothing about a thread's needs: the
  // default size stands.
  if (rl.rlim_cur != RLIM_INFINITY) size = std::max<size_t>(size, static_cast<size_t>(rl.rlim_cur));
  return size;
}

// A size of 0 keeps the system default, a negative one asks SizedStack, and a positive one is
// passed on as given.
thread::thread(int64_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("Could not initialized pthread_attr_t");
  if (stack_size != 0) {
    size_t size = 0;
    try {
      size = stack_size < 0 ? SizedStack() : static_cast<size_t>(stack_size);
    } catch (...) {
      pthread_attr_destroy(&attr);
      throw;
    }
    if (pthread_attr_setstacksize(&attr, size) != 0) {
      pthread_attr_destroy(&attr);
      throw std::runtime_error("Could not set stack size");
    }
  }
  auto* block = new StartBlock{std::move(body)};
  if (pthread_create(&handle_, &attr, &_startThread, block) != 0) {
    delete block;
    pthread_attr_destroy(&attr);
    throw std::runtime_error("Failed to create thread");
  }
  started_ = true;
  if (pthread_attr_destroy(&attr) != 0) throw std::runtime_error("Could not destroy pthread_attr_t");
}

thread::~thread() {
  if (started_) {
    fprintf(stderr, "Thread not joined\n");
    abort();
  }
}

void thread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace qx

Poolthread::Poolthread(uint32_t count, bool sized_stacks) : count_(count), own_(count) {
  workers_.reserve(count);
  // A throwing constructor does not run ~Poolthread, and ~thread aborts on an unjoined thread. If
  // thread 2 cannot be created, workers 0 and 1 must be stopped and joined here first.
  try {
    for (uint32_t i = 0; i < count; ++i) workers_.emplace_back(sized_stacks ? -1 : 0, [this, i] { _WorkerFn(i); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
    throw;
  }
}

Poolthread::~Poolthread() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

bool Poolthread::_Add_Impl(int index, bool front, std::function<void()> task) {
  if (index >= 0 && static_cast<uint32_t>(index) >= count_) return false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (index < 0) {
      shared_.push_back(std::move(task));
    } else if (front) {
      own_[index].push_front(std::move(task));
    } else {
      own_[index].push_back(std::move(task));
    }
  }
  if (index < 0) {
    cv_.notify_one();
  } else {
    // All workers sleep on the same condition, so waking just one could pick a worker that may not
    // take this task.
    cv_.notify_all();
  }
  return true;
}

void Poolthread::_WorkerFn(uint32_t i) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || !own_[i].empty() || !shared_.empty(); });
      if (stop_) return;
      auto& q = own_[i].empty() ? shared_ : own_[i];
      task = std::move(q.front());
      q.pop_front();
      // Counted under the same lock as the pop, so Drain cannot see the task as neither queued nor
      // running.
      busy_++;
    }
    task();
    // Frees the captures while the task still counts as busy; after Drain nothing they held is in
    // use.
    task = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      busy_--;
    }
    idle_cv_.notify_all();
  }
}

// Must not be called from a task: its own busy count would keep the wait from ending.
void Poolthread::Drain() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [&] {
    if (busy_ != 0 || !shared_.empty()) return false;
    for (auto& q : own_) {
      if (!q.empty()) return false;
    }
    return true;
  });
}
