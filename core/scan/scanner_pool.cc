#include "core/scan/scanner_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/scan/scanner.h"

namespace tavro::scan {

// Counts workers that ended, so Close can wait for them.
struct ScannerPool::EndSignal {
  std::mutex mu;
  std::condition_variable cv;
  size_t ended = 0;
};

struct ScannerPool::Worker {
  std::shared_ptr<Scanner> scanner;
  std::thread thread;
  std::shared_ptr<EndSignal> signal;
  std::mutex mu;
  bool ended = false;
  // Held by whoever runs a scan on `scanner`: the worker, or a caller of
  // ScanFileHere that found it idle.
  std::mutex use_mu;
  // The worker holds a job: callers leave its scanner to it.
  std::atomic<bool> has_job{false};

  bool Ended() {
    std::lock_guard<std::mutex> lock(mu);
    return ended;
  }
};

namespace {

// Workers left inside an engine call by a pool that closed. Never destroyed:
// a call that never returns keeps its thread until the process ends.
struct Graveyard {
  std::mutex mu;
  std::vector<std::shared_ptr<ScannerPool::Worker>> workers;
};

Graveyard& Abandoned() {
  static Graveyard* g = new Graveyard();
  return *g;
}

void RunWorker(ScannerPool::Worker* w, std::shared_ptr<base::BoundedQueue<Job>> queue) {
  // Jobs queued before the pool closed are still scanned: their submitters
  // wait for them.
  while (auto job = queue->Pop()) {
    w->has_job.store(true);
    std::unique_lock<std::mutex> use(w->use_mu);
    if (auto* f = std::get_if<FileScan>(&*job)) {
      w->scanner->ScanFile(f->path, f->opts, f->callback, std::move(f->file));
      w->has_job.store(false);
      use.unlock();
      if (f->group) f->group->Done();
      if (f->finished) f->finished->Push(f->tag);
    } else if (auto* p = std::get_if<PidScan>(&*job)) {
      w->scanner->ScanProcess(p->pid, p->clean, p->callback);
      w->has_job.store(false);
      use.unlock();
      if (p->group) p->group->Done();
    }
  }
  {
    // A caller's scan on this scanner ends first; one stuck in the engine
    // keeps the worker from ending, and the closing pool abandons it.
    std::lock_guard<std::mutex> use(w->use_mu);
    w->scanner->Close();
  }
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->ended = true;
  }
  {
    std::lock_guard<std::mutex> lock(w->signal->mu);
    ++w->signal->ended;
  }
  w->signal->cv.notify_all();
}

}  // namespace

size_t ReapAbandonedScanners() {
  std::vector<std::shared_ptr<ScannerPool::Worker>> done;
  size_t left;
  {
    auto& g = Abandoned();
    std::lock_guard<std::mutex> lock(g.mu);
    for (auto it = g.workers.begin(); it != g.workers.end();) {
      if ((*it)->Ended()) {
        done.push_back(std::move(*it));
        it = g.workers.erase(it);
      } else {
        ++it;
      }
    }
    left = g.workers.size();
  }
  for (auto& w : done) w->thread.join();
  return left;
}

ScannerPool::ScannerPool(ScanProfile profile, int size, log::Logger logger, std::chrono::nanoseconds grace)
    : profile_(profile),
      size_(size),
      logger_(std::move(logger)),
      grace_(grace),
      queue_(std::make_shared<base::BoundedQueue<Job>>(static_cast<size_t>(std::max(size, 1)) *
                                                       kJobsPerWorker)),
      signal_(std::make_shared<EndSignal>()),
      watchdog_(std::make_unique<Watchdog>()) {}

base::Result<std::unique_ptr<ScannerPool>> ScannerPool::New(const std::shared_ptr<Sdk>& sdk,
                                                            ScanProfile profile, int size,
                                                            log::Logger logger,
                                                            std::chrono::nanoseconds close_grace) {
  if (close_grace.count() <= 0) close_grace = sdk->Config().scan_timeout;
  std::unique_ptr<ScannerPool> pool(new ScannerPool(profile, size, logger, close_grace));
  base::Error err;
  for (int i = 0; i < size; ++i) {
    auto s = sdk->NewScanner(profile);
    if (!s.ok()) {
      err = base::Error::Wrap(base::Sprintf("scanner create: %s", s.error().Text().c_str()),
                              s.error());
      break;
    }
    auto w = std::make_shared<Worker>();
    w->scanner = std::move(*s);
    pool->watchdog_->Watch(w->scanner);
    w->signal = pool->signal_;
    w->thread = std::thread(RunWorker, w.get(), pool->queue_);
    pool->workers_.push_back(std::move(w));
    logger.Info("added", {{"scanner", pool->workers_.back()->scanner->Id()}});
  }
  if (err) {
    logger.Error("scanner pool initialization failed", {{"profile", ProfileNumber(profile)}, err});
    pool->Close();
    return err;
  }
  logger.Info("created", {{"profile", ProfileNumber(profile)}, {"size", size}});
  return pool;
}

ScannerPool::~ScannerPool() { Close(); }

bool ScannerPool::ScanFile(FileScan job) { return queue_->Push(Job(std::move(job))); }
bool ScannerPool::ScanPid(PidScan job) { return queue_->Push(Job(std::move(job))); }

bool ScannerPool::ScanFileHere(FileScan job) {
  for (auto& w : workers_) {
    if (w->has_job.load()) continue;
    std::unique_lock<std::mutex> use(w->use_mu, std::try_to_lock);
    // A worker that took a job meanwhile waits for this scanner: leave it.
    if (!use.owns_lock() || w->has_job.load()) continue;
    if (queue_->Closed()) return false;
    w->scanner->ScanFile(job.path, job.opts, job.callback, std::move(job.file));
    use.unlock();
    if (job.group) job.group->Done();
    if (job.finished) job.finished->Push(job.tag);
    return true;
  }
  return ScanFile(std::move(job));
}

void ScannerPool::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Info("closing", {{"profile", ProfileNumber(profile_)}});
  queue_->Close();

  // Wait while something moves: a worker ends or a running scan reports.
  auto ended = [&] {
    std::lock_guard<std::mutex> lock(signal_->mu);
    return signal_->ended;
  };
  // A scan that ends or reports counts as movement, so queued jobs that
  // are still being scanned never look like a stuck call.
  auto activity = [&] {
    std::vector<std::pair<uint64_t, int64_t>> v;
    for (auto& w : workers_) {
      v.emplace_back(w->Ended() ? 0 : w->scanner->FileCall(), w->Ended() ? -1 : w->scanner->Activity());
    }
    return v;
  };
  size_t last_ended = ended();
  auto last_activity = activity();
  while (last_ended < workers_.size()) {
    {
      std::unique_lock<std::mutex> lock(signal_->mu);
      signal_->cv.wait_for(lock, grace_, [&] { return signal_->ended != last_ended; });
    }
    size_t now_ended = ended();
    auto now_activity = activity();
    if (now_ended == last_ended && now_activity == last_activity) break;  // silence
    last_ended = now_ended;
    last_activity = std::move(now_activity);
  }

  for (auto& w : workers_) {
    if (!w->Ended()) {
      logger_.Warn("scanner abandoned", {{"scanner", w->scanner->Id()}});
      auto& g = Abandoned();
      std::lock_guard<std::mutex> glock(g.mu);
      g.workers.push_back(w);
      continue;
    }
    w->thread.join();
  }
  workers_.clear();
  // Abandoned calls had their time-out report already, or never get one.
  watchdog_->Stop();
  ReapAbandonedScanners();
  logger_.Info("closed", {{"profile", ProfileNumber(profile_)}});
}

}  // namespace tavro::scan
