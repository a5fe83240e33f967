/*
 * Workers wait on Ready for a job or the stop flag. They take jobs from the front under Lock and
 * run them outside it. submitJob refuses once MaxQueued jobs wait, and stopWorkers sets Stopping,
 * swaps out the queue and joins every thread.
 */
#include "collector/http/worker_pool.h"

namespace netcheck::collector {
namespace {

void work(WorkerPool& pool) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(pool.Lock);
      pool.Ready.wait(lock, [&] { return pool.Stopping || !pool.Jobs.empty(); });
      // Stopping is checked before the queue, so a woken worker exits even when jobs remain.
      if (pool.Stopping) return;
      job = std::move(pool.Jobs.front());
      pool.Jobs.pop_front();
    }
    // Runs unlocked, so a long job holds up neither the other workers nor submitters.
    job();
  }
}

}  // namespace

WorkerPool::~WorkerPool() { stopWorkers(*this); }

void startWorkers(WorkerPool& pool, std::size_t threads, std::size_t maxQueued) {
  pool.MaxQueued = maxQueued;
  for (std::size_t i = 0; i < threads; ++i) pool.Threads.emplace_back([&pool] { work(pool); });
}

bool submitJob(WorkerPool& pool, std::function<void()> job) {
  {
    std::lock_guard lock(pool.Lock);
    if (pool.Stopping || pool.Jobs.size() >= pool.MaxQueued) return false;
    pool.Jobs.push_back(std::move(job));
  }
  pool.Ready.notify_one();
  return true;
}

void stopWorkers(WorkerPool& pool) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(pool.Lock);
    pool.Stopping = true;
    // The dropped jobs are destroyed when this function returns, after the joins and outside the
    // lock.
    dropped.swap(pool.Jobs);
  }
  pool.Ready.notify_all();
  for (std::thread& thread : pool.Threads) {
    if (thread.joinable()) thread.join();
  }
  pool.Threads.clear();
}

}  // namespace netcheck::collector
