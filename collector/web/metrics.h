// The collector's counters for GET /metrics: requests by path and status,
// store errors and a histogram of request durations, kept in memory since
// the start, and the carrier database's date; and their Prometheus text
// form beside the store's counts.
// Recording is safe from every request thread; rendering is pure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "collector/web/overview.h"

namespace netcheck::collector {

// The histogram's upper bounds in seconds; a last bucket (+Inf) follows.
inline constexpr std::array<double, 10> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,  0.1,    0.25,  1,    5};

struct MetricsCounts {
  std::map<std::pair<std::string, int>, std::int64_t> Requests;  // (path, status)
  std::int64_t StoreErrors = 0;
  std::array<std::int64_t, kDurationBounds.size() + 1> DurationBuckets{};  // not cumulative
  double DurationSum = 0;
  std::int64_t DurationCount = 0;
  // When the carrier database in use was made (Unix time), set at start
  // and by each reload; 0: none known, and no series for it.
  std::int64_t LocationDatabaseTime = 0;
  // The SQLite store's file system as last read: its free bytes and floor
  // (-1: not watched, no series) and whether submissions are refused for
  // want of space.
  std::int64_t StoreFreeBytes = -1;
  std::int64_t StoreFloorBytes = -1;
  bool RefusingForSpace = false;
};

struct Metrics {
  std::mutex Lock;
  MetricsCounts Counts;
};

// The path as a metric label: the collector's own paths as they are,
// "/record/{id}" and "/school/{id}" for every record's and school's page,
// "/download/{name}" for every file of the download page and "other" for
// the rest, so that requests for made-up paths cannot grow the series
// without bound.
std::string metricsPath(std::string_view path);

void recordRequest(Metrics& metrics, std::string_view path, int status, double seconds,
                   bool storeError);

MetricsCounts snapshot(Metrics& metrics);

// The Prometheus text exposition format (version 0.0.4).
// The roster's schools, and those with a record.
struct RosterMetrics {
  std::int64_t Schools = 0;
  std::int64_t Reported = 0;
};

std::string renderMetrics(const MetricsCounts& counts, std::int64_t recordsStored,
                          const Overview& schools, const RosterMetrics& roster = {});

}  // namespace netcheck::collector
