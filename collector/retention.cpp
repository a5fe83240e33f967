/*
 * Deletes old records on a thread of its own. run makes one pass at once and then one every
 * Interval. A pass prunes in batches of BatchSize up to a time bound, waiting Pause between
 * batches. The destructor sets stop_ and wakes the wait, then joins the thread.
 */
#include "collector/retention.h"

#include "collector/http/server.h"

namespace netcheck::collector {

std::string retentionBound(std::chrono::system_clock::time_point now, int days) {
  // For example, 30 days gives a bound 720 hours before now.
  return utcTimeText(now - std::chrono::hours(24) * days);
}

Retention::Retention(RecordStore& store, RetentionSettings settings,
                     std::function<void(const std::string&)> log)
    : store_(store), settings_(settings), log_(std::move(log)), thread_([this] { run(); }) {}

Retention::~Retention() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Retention::run() {
  do {
    pass();
  } while (!stopsWithin(settings_.Interval));
}

void Retention::pass() {
  const std::string bound = retentionBound(std::chrono::system_clock::now(), settings_.Days);
  std::int64_t deleted = 0;
  PruneResult batch;
  while (!batch.Done) {
    // Each batch resumes after the previous batch's LastId; the first one starts from a default
    // PruneResult.
    batch = store_.pruneRecords(bound, batch.LastId, settings_.BatchSize);
    if (!batch.Error.empty()) {
      log_("retention: cannot delete old records: " + batch.Error);
      return;
    }
    deleted += batch.Deleted;
    // The pause between batches also checks for a stop. Stopping mid-pass skips the log line.
    if (!batch.Done && stopsWithin(settings_.Pause)) return;
  }
  if (deleted == 0) return;
  std::string line = "retention: deleted ";
  line.append(std::to_string(deleted)).append(" records received before ").append(bound);
  log_(line);
}

bool Retention::stopsWithin(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, time, [this] { return stop_; });
}

}  // namespace netcheck::collector
