/*
 * Counts each answered request by path and status, along with store errors and a duration
 * histogram, under one mutex, and renders those counts with store and roster figures in the
 * Prometheus text format. recordRequest updates the shared Metrics; snapshot copies its counts
 * under the lock so renderMetrics works on a copy. Paths are folded into a fixed set of labels so
 * the number of series stays bounded.
 */
#include "collector/web/metrics.h"

#include <cstdio>

namespace netcheck::collector {
namespace {

// The collector's paths that count under their own name.
constexpr std::string_view kKnownPaths[] = {"/",
                                            "/records",
                                            "/export.csv",
                                            "/api/ip",
                                            "/api/client_submit",
                                            "/api/records",
                                            "/api/summary",
                                            "/api/coverage",
                                            "/api/schools",
                                            "/api/aliases",
                                            "/metrics",
                                            "/schools",
                                            "/schools.csv",
                                            "/unmatched",
                                            "/roster",
                                            "/action"};
constexpr std::string_view kRecordPrefix = "/record/";
constexpr std::string_view kDownloadPage = "/download";
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kSchoolPrefix = "/school/";

// %.6g keeps six significant digits and drops trailing zeros, so 1 prints as "1" and 0.00001 as
// "1e-05".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// A label value with \, " and line feeds escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Writes the HELP and TYPE lines that head each metric family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
  out += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
}

void durations(std::string& out, const MetricsCounts& counts) {
  constexpr std::string_view kName = "netcheck_http_request_duration_seconds";
  family(out, kName, "histogram", "Time from a request's start to its response.");
  std::int64_t cumulative = 0;
  // Prometheus buckets are cumulative, so each le line carries the running total; an index past
  // the last bound is labelled +Inf.
  for (std::size_t i = 0; i < counts.DurationBuckets.size(); ++i) {
    cumulative += counts.DurationBuckets[i];
    const std::string bound = i < kDurationBounds.size() ? number(kDurationBounds[i]) : "+Inf";
    out +=
        std::string(kName) + "_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) + "\n";
  }
  out += std::string(kName) + "_sum " + number(counts.DurationSum) + "\n";
  out += std::string(kName) + "_count " + std::to_string(counts.DurationCount) + "\n";
}

}  // namespace

// Exact known paths keep their name, paths carrying an id or name collapse to a template, and
// anything else becomes "other", so arbitrary request paths cannot add series; "/download" itself
// is matched before the "/download/" prefix.
std::string metricsPath(std::string_view path) {
  for (std::string_view known : kKnownPaths) {
    if (path == known) return std::string(path);
  }
  if (path.starts_with(kRecordPrefix)) return "/record/{id}";
  if (path == kDownloadPage) return std::string(path);
  if (path.starts_with(kDownloadPrefix)) return "/download/{name}";
  if (path.starts_with(kSchoolPrefix)) return "/school/{id}";
  return "other";
}

void recordRequest(Metrics& metrics, std::string_view path, int status, double seconds,
                   bool storeError) {
  std::size_t bucket = 0;
  while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
  std::lock_guard lock(metrics.Lock);
  MetricsCounts& c = metrics.Counts;
  // The key pairs the folded path with the status, for example "/record/{id}" with 200.
  ++c.Requests[{metricsPath(path), status}];
  if (storeError) ++c.StoreErrors;
  ++c.DurationBuckets[bucket];
  c.DurationSum += seconds;
  ++c.DurationCount;
}

MetricsCounts snapshot(Metrics& metrics) {
  std::lock_guard lock(metrics.Lock);
  // Copied under the lock so that rendering does not hold it.
  return metrics.Counts;
}

std::string renderMetrics(const MetricsCounts& counts, std::int64_t recordsStored,
                          const Overview& schools, const RosterMetrics& roster) {
  std::string out;
  family(out, "netcheck_records_stored", "gauge", "Records in the store.");
  out += "netcheck_records_stored " + std::to_string(recordsStored) + "\n";
  family(out, "netcheck_schools", "gauge", "Schools by the finding of their latest record.");
  // One sample per finding, taking schools.ByFinding in kFindingNames' order.
  for (std::size_t i = 0; i < kFindingCount; ++i) {
    out += "netcheck_schools{finding=\"" + labelValue(kFindingNames[i]) + "\"} " +
           std::to_string(schools.ByFinding[i]) + "\n";
  }
  // Schools without a finding are reported under an empty finding label.
  out += "netcheck_schools{finding=\"\"} " + std::to_string(schools.Unlabelled) + "\n";
  family(out, "netcheck_schools_public_dns", "gauge",
         "Schools whose latest record lists a public resolver.");
  out += "netcheck_schools_public_dns " + std::to_string(schools.PublicDNS) + "\n";
  family(out, "netcheck_roster_schools", "gauge", "Schools in the roster.");
  out += "netcheck_roster_schools " + std::to_string(roster.Schools) + "\n";
  family(out, "netcheck_roster_schools_reported", "gauge",
         "Schools in the roster with at least one record.");
  out += "netcheck_roster_schools_reported " + std::to_string(roster.Reported) + "\n";
  family(out, "netcheck_http_requests_total", "counter", "Requests answered, by path and status.");
  for (const auto& [key, count] : counts.Requests) {
    out += "netcheck_http_requests_total{path=\"" + labelValue(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  family(out, "netcheck_store_errors_total", "counter", "Requests that a store error failed.");
  out += "netcheck_store_errors_total " + std::to_string(counts.StoreErrors) + "\n";
  durations(out, counts);
  // A zero time leaves this family out entirely.
  if (counts.LocationDatabaseTime != 0) {
    family(out, "netcheck_location_database_timestamp_seconds", "gauge",
           "When the carrier database in use was made, as Unix time.");
    out += "netcheck_location_database_timestamp_seconds " +
           std::to_string(counts.LocationDatabaseTime) + "\n";
  }
  // A negative free-byte count leaves out all three store-space families.
  if (counts.StoreFreeBytes >= 0) {
    family(out, "netcheck_store_free_bytes", "gauge",
           "Free bytes on the SQLite store's file system.");
    out.append("netcheck_store_free_bytes ").append(std::to_string(counts.StoreFreeBytes));
    // out.append returns out, so the line feed ends the previous sample before the next family's
    // header lines.
    family(out.append("\n"), "netcheck_store_free_bytes_floor", "gauge",
           "Free bytes below which submissions are refused.");
    out.append("netcheck_store_free_bytes_floor ").append(std::to_string(counts.StoreFloorBytes));
    family(out.append("\n"), "netcheck_store_full", "gauge",
           "1 while submissions are refused for want of space, else 0.");
    out.append("netcheck_store_full ").append(counts.RefusingForSpace ? "1\n" : "0\n");
  }
  return out;
}

}  // namespace netcheck::collector
