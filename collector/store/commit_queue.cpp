/*
 * The constructor starts Committers threads, and each runs commitWhileOpen. add queues records
 * under mutex_, or refuses them. Committers take batches from the front, answer records that
 * waited too long without committing them, pass the rest to commit_, and then call each Done. The
 * destructor sets stopping_ and joins the threads. They return only once waiting_ is empty, so
 * everything queued is still answered.
 */
#include "collector/store/commit_queue.h"

#include <algorithm>
#include <utility>

namespace netcheck::collector {

CommitQueue::CommitQueue(CommitLimits limits, CommitBatch commit)
    : limits_(limits), commit_(std::move(commit)) {
  for (std::size_t i = 0; i < limits_.Committers; ++i) {
    committers_.emplace_back([this] { commitWhileOpen(); });
  }
}

CommitQueue::~CommitQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& committer : committers_) committer.join();
}

void CommitQueue::add(StoredRecord record, AddDone done) {
  std::string_view refused;
  {
    std::lock_guard lock(mutex_);
    // The byte bound applies only when something already waits, so a lone oversized body is
    // accepted; with a limit of 10 and 6 bytes waiting, a 6-byte body is refused and a 4-byte one
    // fits.
    if (stopping_) {
      refused = kCommitQueueStopping;
    } else if (waiting_.size() >= limits_.MaxWaiting ||
               (!waiting_.empty() &&
                waitingBytes_ + record.Body.size() > limits_.MaxWaitingBytes)) {
      refused = kCommitQueueFull;
    } else {
      waitingBytes_ += record.Body.size();
      waiting_.push_back(
          {std::move(record), {}, std::move(done), std::chrono::steady_clock::now()});
    }
  }
  if (!refused.empty()) {
    // A refusal is answered on the caller's thread, outside the lock.
    done({0, std::string(refused)});
    return;
  }
  ready_.notify_one();
}

// Takes the longest waiting, up to a batch (in records and in bytes), until the queue stops and is
// empty. A record that waited past MaxWait is answered without a commit.
void CommitQueue::commitWhileOpen() {
  for (;;) {
    std::vector<PendingAdd> taken;
    bool more = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Once stopping_ is set, a committer keeps taking batches until the queue is empty.
      if (waiting_.empty()) return;
      std::size_t bytes = 0;
      while (!waiting_.empty() && taken.size() < limits_.LargestBatch) {
        bytes += waiting_.front().Record.Body.size();
        // The first record is taken whatever its size; with a limit of 8, bodies of 6 and 4 make
        // 10, so the second waits for the next batch.
        if (!taken.empty() && bytes > limits_.LargestBatchBytes) break;
        waitingBytes_ -= waiting_.front().Record.Body.size();
        taken.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      more = !waiting_.empty();
    }
    // Another committer may take the rest meanwhile.
    if (more) ready_.notify_one();
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingAdd*> batch;
    for (PendingAdd& pending : taken) {
      // Age is measured from queueing to the moment the batch was taken.
      if (now - pending.Queued > limits_.MaxWait) {
        pending.Result = {0, std::string(kCommitWaitedTooLong)};
      } else {
        batch.push_back(&pending);
      }
    }
    if (!batch.empty()) commit_(batch);
    // Every taken record gets exactly one Done, after the commit and outside the lock.
    for (PendingAdd& pending : taken) pending.Done(std::move(pending.Result));
  }
}

}  // namespace netcheck::collector
