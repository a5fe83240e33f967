#include "collector/store/commit_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace netcheck::collector {
namespace {

StoredRecord numbered(std::int64_t n) {
  StoredRecord record;
  record.Id = n;  // stands in for the record's content
  return record;
}

// A commit whose first batch waits until released; it stores record n as
// id 100 + n and notes each batch's records.
struct HeldCommit {
  std::promise<void> Started;
  std::promise<void> Release;
  std::shared_future<void> Released = Release.get_future().share();
  std::mutex Lock;
  std::vector<std::vector<std::int64_t>> Batches;

  CommitQueue::CommitBatch commit() {
    return [this](std::vector<PendingAdd*>& batch) {
      bool first = false;
      {
        std::lock_guard lock(Lock);
        first = Batches.empty();
        Batches.emplace_back();
        for (PendingAdd* pending : batch) Batches.back().push_back(pending->Record.Id);
      }
      if (first) {
        Started.set_value();
        Released.wait();
      }
      for (PendingAdd* pending : batch) pending->Result = {100 + pending->Record.Id, {}};
    };
  }
};

// What each record's done was given, and how often.
struct Answers {
  std::mutex Lock;
  std::map<std::int64_t, std::vector<AddResult>> ByRecord;

  AddDone doneFor(std::int64_t n) {
    return [this, n](AddResult result) {
      std::lock_guard lock(Lock);
      ByRecord[n].push_back(std::move(result));
    };
  }
};

TEST(CommitQueue, BatchesTheLongestWaitingAndCommitsWhatWaitsBeforeItStops) {
  HeldCommit held;
  Answers answers;
  {
    CommitQueue queue({.Committers = 1, .LargestBatch = 3, .MaxWaiting = 10}, held.commit());
    queue.add(numbered(0), answers.doneFor(0));
    held.Started.get_future().wait();  // the one committer is busy from here
    for (std::int64_t n = 1; n <= 5; ++n) queue.add(numbered(n), answers.doneFor(n));
    held.Release.set_value();
  }  // the queue goes with records still waiting
  const std::vector<std::vector<std::int64_t>> want = {{0}, {1, 2, 3}, {4, 5}};
  EXPECT_EQ(held.Batches, want);
  for (std::int64_t n = 0; n <= 5; ++n) {
    ASSERT_EQ(answers.ByRecord[n].size(), 1u) << n;
    EXPECT_EQ(answers.ByRecord[n][0].Id, 100 + n);
    EXPECT_EQ(answers.ByRecord[n][0].Error, "");
  }
}

TEST(CommitQueue, RefusesPastItsWaitingRecordsAndThoseThatWaitedTooLong) {
  HeldCommit held;
  Answers answers;
  {
    CommitQueue queue({.Committers = 1,
                       .LargestBatch = 8,
                       .MaxWaiting = 2,
                       .MaxWait = std::chrono::milliseconds(20)},
                      held.commit());
    queue.add(numbered(0), answers.doneFor(0));
    held.Started.get_future().wait();
    queue.add(numbered(1), answers.doneFor(1));
    queue.add(numbered(2), answers.doneFor(2));
    queue.add(numbered(3), answers.doneFor(3));  // two wait already: refused here
    {
      std::lock_guard lock(answers.Lock);
      ASSERT_EQ(answers.ByRecord[3].size(), 1u);
      EXPECT_EQ(answers.ByRecord[3][0].Error, kCommitQueueFull);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.Release.set_value();
  }
  EXPECT_EQ(answers.ByRecord[0][0].Id, 100);
  for (std::int64_t n : {1, 2}) {
    ASSERT_EQ(answers.ByRecord[n].size(), 1u);
    EXPECT_EQ(answers.ByRecord[n][0].Id, 0);
    EXPECT_EQ(answers.ByRecord[n][0].Error, kCommitWaitedTooLong);
  }
  EXPECT_EQ(held.Batches.size(), 1u);  // the two late ones never reached a commit
}

TEST(CommitQueue, HoldsAndBatchesNoMoreBytesThanItsBounds) {
  HeldCommit held;
  Answers answers;
  const auto sized = [](std::int64_t n, std::size_t bytes) {
    StoredRecord record = numbered(n);
    record.Body.assign(bytes, 'x');
    return record;
  };
  {
    CommitQueue queue({.Committers = 1,
                       .LargestBatch = 8,
                       .LargestBatchBytes = 8,
                       .MaxWaiting = 10,
                       .MaxWaitingBytes = 10},
                      held.commit());
    queue.add(sized(0, 100), answers.doneFor(0));  // alone: taken whatever its size
    held.Started.get_future().wait();
    queue.add(sized(1, 6), answers.doneFor(1));
    queue.add(sized(2, 6), answers.doneFor(2));  // 12 bytes would wait: refused
    queue.add(sized(3, 4), answers.doneFor(3));  // 10: fits
    held.Release.set_value();
  }
  EXPECT_EQ(answers.ByRecord[2][0].Error, kCommitQueueFull);
  const std::vector<std::vector<std::int64_t>> batches = {{0}, {1}, {3}};  // 6 + 4 > 8
  EXPECT_EQ(held.Batches, batches);
  for (std::int64_t n : {0, 1, 3}) EXPECT_EQ(answers.ByRecord[n][0].Id, 100 + n) << n;
}

TEST(CommitQueue, CommittersCommitAtOnce) {
  constexpr int kCommitters = 3;
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  auto commit = [&](std::vector<PendingAdd*>& batch) {
    std::unique_lock held(lock);
    most = std::max(most, ++inside);
    changed.notify_all();
    // Each waits for the others to come in (or gives up after a while, so
    // that a queue that commits one at a time fails rather than hangs).
    changed.wait_for(held, std::chrono::seconds(10), [&] { return most == kCommitters; });
    --inside;
    for (PendingAdd* pending : batch) pending->Result = {1, {}};
  };
  Answers answers;
  {
    CommitQueue queue({.Committers = kCommitters, .LargestBatch = 1, .MaxWaiting = 10}, commit);
    for (int n = 0; n < kCommitters; ++n) queue.add(numbered(n), answers.doneFor(n));
  }
  EXPECT_EQ(most, kCommitters);
  EXPECT_EQ(answers.ByRecord.size(), static_cast<std::size_t>(kCommitters));
}

}  // namespace
}  // namespace netcheck::collector
