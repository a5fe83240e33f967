// Retention (--keep DAYS): the records received more than DAYS days ago
// are deleted, but each school's latest record and each machine's, which
// the overview and the schools' states show. A pass runs when the collector
// starts and then every hour, on a thread of its own, in small batches with
// a pause between them, so that a submission waits for at most one batch.
// A failed pass is logged and tried again at the next hour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "collector/store/store.h"

namespace netcheck::collector {

struct RetentionSettings {
  int Days = 0;
  std::chrono::milliseconds Interval = std::chrono::hours(1);
  std::int64_t BatchSize = 500;  // records looked at per transaction
  std::chrono::milliseconds Pause{20};
};

// The time text before which records go: `days` days before `now`, in the
// records' own UTC text.
std::string retentionBound(std::chrono::system_clock::time_point now, int days);

// Runs a pass at once and then every Interval until it is destroyed. `log`
// gets one line per pass that deleted records or failed.
class Retention {
 public:
  Retention(RecordStore& store, RetentionSettings settings,
            std::function<void(const std::string&)> log);
  ~Retention();

 private:
  RecordStore& store_;
  RetentionSettings settings_;
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;

  void run();
  void pass();
  // Waits for `time` or the stop; true when stopped.
  bool stopsWithin(std::chrono::milliseconds time);
};

}  // namespace netcheck::collector
