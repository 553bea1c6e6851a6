#include "base/workerpool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "base/defer.h"
#include "base/errors.h"

namespace base {
namespace {

// How long queued tasks may go unstarted while every worker is busy before the pool grows.
constexpr auto kStarvation = std::chrono::milliseconds(20);
// How long a thread beyond the core count stays idle before exiting.
constexpr auto kExtraIdle = std::chrono::seconds(5);
// Functions a serial queue runs per pool task before yielding the worker to other work.
constexpr int kSerialBatch = 64;

}  // namespace

WorkerPool::WorkerPool(int threads, int max_threads)
    : core_(std::max(threads, 1)), max_(std::max(max_threads, std::max(threads, 1))) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < core_; i++) SpawnLocked(true);
  monitor_ = std::thread([this] { Monitor(); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lk(mu_);
    stop_ = true;
    work_cv_.notify_all();
    monitor_cv_.notify_all();
  }
  monitor_.join();
  std::unique_lock lk(mu_);
  exit_cv_.wait(lk, [&] { return threads_ == 0; });
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool(std::max(2, int(std::thread::hardware_concurrency())));
  return *pool;
}

void WorkerPool::Submit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(fn));
  if (idle_ > 0) {
    work_cv_.notify_one();
  } else {
    monitor_cv_.notify_one();
  }
}

int WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void WorkerPool::SpawnLocked(bool core) {
  threads_++;
  // Workers are detached; the destructor waits for threads_ to drop to zero instead of joining,
  // because threads beyond the core count exit on their own.
  std::thread([this, core] { Worker(core); }).detach();
}

void WorkerPool::Worker(bool core) {
  // A name of its own, not the one inherited from whichever thread spawned it.
  pthread_setname_np(pthread_self(), "pool-worker");
  std::unique_lock lk(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stop_) break;
      idle_++;
      bool got;
      if (core) {
        work_cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
        got = true;
      } else {
        got = work_cv_.wait_for(lk, kExtraIdle, [&] { return stop_ || !tasks_.empty(); });
      }
      idle_--;
      if (!got) break;  // an extra thread that stayed idle
      continue;
    }
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    started_++;
    if (!tasks_.empty() && idle_ == 0) monitor_cv_.notify_one();
    lk.unlock();
    fn();
    fn = nullptr;  // destroy captures outside the lock
    lk.lock();
  }
  threads_--;
  exit_cv_.notify_all();
}

void WorkerPool::Monitor() {
  pthread_setname_np(pthread_self(), "pool-monitor");
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Sleep until there is queued work and no idle worker to take it.
    monitor_cv_.wait(lk, [&] { return stop_ || (!tasks_.empty() && idle_ == 0); });
    if (stop_) break;
    uint64_t before = started_;
    monitor_cv_.wait_for(lk, kStarvation, [&] { return stop_; });
    if (stop_) break;
    if (!tasks_.empty() && idle_ == 0 && started_ == before && threads_ < max_) {
      SpawnLocked(false);
    }
  }
}

struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
  explicit State(WorkerPool& p) : pool(p) {}

  // Runs up to a batch of functions, then reschedules itself if more remain.
  void Drain() {
    std::unique_lock lk(mu);
    for (int i = 0; i < kSerialBatch && !fns.empty(); i++) {
      std::function<void()> fn = std::move(fns.front());
      fns.pop_front();
      running = std::this_thread::get_id();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running = std::thread::id();
      idle.notify_all();
    }
    if (fns.empty()) {
      scheduled = false;
      idle.notify_all();
      return;
    }
    pool.Submit([self = shared_from_this()] { self->Drain(); });
  }

  WorkerPool& pool;
  std::mutex mu;                 // guards everything below
  std::condition_variable idle;  // a function finished or the queue drained
  std::deque<std::function<void()>> fns;
  bool scheduled = false;     // a Drain task is queued or running
  std::thread::id running{};  // the thread running one of our functions, if any
  bool closed = false;
};

SerialQueue::SerialQueue(WorkerPool& pool) : s_(std::make_shared<State>(pool)) {}

SerialQueue::~SerialQueue() { Close(); }

bool SerialQueue::Add(std::function<void()> fn) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return false;
  s_->fns.push_back(std::move(fn));
  if (!s_->scheduled) {
    s_->scheduled = true;
    s_->pool.Submit([self = s_] { self->Drain(); });
  }
  return true;
}

void SerialQueue::Wait() {
  std::unique_lock lk(s_->mu);
  if (s_->running == std::this_thread::get_id()) {
    Fatal("SerialQueue.Wait called from one of its own functions");
  }
  s_->idle.wait(lk, [&] { return s_->fns.empty() && s_->running == std::thread::id(); });
}

void SerialQueue::Close() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lk(s_->mu);
  s_->closed = true;
  dropped.swap(s_->fns);
  if (s_->running != std::this_thread::get_id()) {
    s_->idle.wait(lk, [&] { return s_->running == std::thread::id(); });
  }
  lk.unlock();
  // `dropped` is destroyed here, outside the lock, so captures may touch the queue.
}

void RunAlongside(std::span<const std::function<void()>> works, const std::function<void()>& own) {
  struct shared {
    std::atomic<bool> taken{false};
    std::packaged_task<void()> task;
  };
  // A worker holds its task, and so the state it sets, until it is done with them; a worker
  // that finds it taken touches nothing of the caller's.
  std::vector<std::shared_ptr<shared>> tasks;
  std::vector<std::future<void>> results;
  tasks.reserve(works.size());
  results.reserve(works.size());
  for (const std::function<void()>& work : works) {
    auto s = tasks.emplace_back(std::make_shared<shared>());
    s->task = std::packaged_task<void()>(work);
    results.push_back(s->task.get_future());
    SharedPool().Submit([s] {
      if (!s->taken.exchange(true)) s->task();
    });
  }
  {
    Defer finish([&] {
      for (const auto& s : tasks) {
        if (!s->taken.exchange(true)) s->task();
      }
      for (auto& r : results) r.wait();
    });
    own();
  }
  for (auto& r : results) r.get();
}

}  // namespace base
