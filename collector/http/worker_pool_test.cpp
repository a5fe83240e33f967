#include "collector/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace netcheck::collector {
namespace {

TEST(WorkerPool, RunsJobsRefusesPastTheQueueAndDropsThemAtStop) {
  WorkerPool pool;
  startWorkers(pool, 1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(submitJob(pool, [&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  started.get_future().wait();  // the one thread is busy from here
  EXPECT_TRUE(submitJob(pool, [&] { ++ran; }));
  EXPECT_TRUE(submitJob(pool, [&] { ++ran; }));
  EXPECT_FALSE(submitJob(pool, [&] { ++ran; }));  // two wait already

  std::thread stopper([&] { stopWorkers(pool); });
  // The stop waits for the running job, not for the queued ones.
  while (true) {
    std::lock_guard lock(pool.Lock);
    if (pool.Stopping) break;
  }
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(submitJob(pool, [&] { ++ran; }));
}

}  // namespace
}  // namespace netcheck::collector
