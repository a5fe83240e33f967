// Records waiting to be stored, committed in batches on threads of the
// queue's own, so that a submission waits for its commit without holding
// a thread of the caller's: an add that arrives while every committer is
// busy waits, and the next free committer stores the longest waiting
// together, so that one flush to disk serves them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/store/store.h"

namespace netcheck::collector {

// A record waiting for the commit that stores it; the commit sets Result.
struct PendingAdd {
  StoredRecord Record;
  AddResult Result;
  AddDone Done;
  std::chrono::steady_clock::time_point Queued;
};

struct CommitLimits {
  std::size_t Committers = 1;    // batches that commit at once
  std::size_t LargestBatch = 1;  // records in one batch
  // Bodies' bytes in one batch, past its first record: a batch of large
  // records holds fewer.
  std::size_t LargestBatchBytes = 8 * 1024 * 1024;
  std::size_t MaxWaiting = 0;  // records that wait at most; an add past it is refused
  // Bodies' bytes that wait at most (past the first record waiting): a
  // stalled database holds no more memory than this.
  std::size_t MaxWaitingBytes = 256 * 1024 * 1024;
  // A record that waited this long for a committer is refused, not stored:
  // a stalled database answers within about this long.
  std::chrono::steady_clock::duration MaxWait = std::chrono::seconds(5);
};

// Records that wait at most in one store: a submission holds a connection
// while it waits, and the server serves no more connections than this.
inline constexpr std::size_t kMaxWaitingAdds = 4096;

// Refusals, as AddResult's Error.
inline constexpr std::string_view kCommitQueueFull = "too many records waiting for the store";
inline constexpr std::string_view kCommitWaitedTooLong = "waited too long for the store";
inline constexpr std::string_view kCommitQueueStopping = "the store is closing";

class CommitQueue {
 public:
  // Stores a batch: sets each record's Result. Runs on a committer, with
  // up to Committers batches at once.
  using CommitBatch = std::function<void(std::vector<PendingAdd*>& batch)>;

  CommitQueue(CommitLimits limits, CommitBatch commit);
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;
  // Commits what is waiting, then stops.
  ~CommitQueue();

  // Queues the record; `done` is called once with its result, on a
  // committer, or here at once when the queue refuses it.
  void add(StoredRecord record, AddDone done);

 private:
  void commitWhileOpen();

  const CommitLimits limits_;
  const CommitBatch commit_;
  std::mutex mutex_;  // the three below
  std::deque<PendingAdd> waiting_;
  std::size_t waitingBytes_ = 0;
  bool stopping_ = false;
  std::condition_variable ready_;
  std::vector<std::thread> committers_;  // last: they start once the rest is set
};

}  // namespace netcheck::collector
