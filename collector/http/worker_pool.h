// A fixed set of threads that run the requests which may wait for the
// store, so that the I/O threads never do. Jobs run in the order they came;
// a full queue refuses more. Stopping lets each thread finish its job and
// drops the jobs still queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace netcheck::collector {

struct WorkerPool {
  std::mutex Lock;
  std::condition_variable Ready;
  std::deque<std::function<void()>> Jobs;
  std::size_t MaxQueued = 0;
  bool Stopping = false;
  std::vector<std::thread> Threads;

  ~WorkerPool();  // stops the pool
};

// Starts `threads` workers that take jobs while at most maxQueued wait.
void startWorkers(WorkerPool& pool, std::size_t threads, std::size_t maxQueued);

// Queues the job; false (and the job dropped) when the queue is full or the
// pool stopping.
bool submitJob(WorkerPool& pool, std::function<void()> job);

// Waits for the running jobs and drops the queued ones; safe to call twice.
void stopWorkers(WorkerPool& pool);

}  // namespace netcheck::collector
