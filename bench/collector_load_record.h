// The report record the load benchmarks send and their references store:
// record n of a run, from school n % schools (schools 0: a school of its
// own), with a probe answer on one of the lines; and the one line of JSON
// in which each of them tells how its run went.
#pragma once

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace netcheck::bench {

// The probe's answers on the four lines.
inline constexpr const char* kProbeAnswers[] = {"218.0.0.189 (电信)", "221.0.0.130 (联通)",
                                                "112.0.0.139 (移动)", "166.111.0.61 (教育网)"};

inline nlohmann::ordered_json loadRecord(long n, long schools) {
  const long school = schools > 0 ? n % schools : n;
  return {
      {"school", "bench-school-" + std::to_string(school)},
      {"local_ip", "10.10.0.1"},
      {"public_ip", "203.0.113.7"},
      {"configured_dns", "10.10.0.1, 192.0.2.53"},
      {"interfaces_info", "eth0|10.10.0.1,10.10.0.9|10.10.0.1,192.0.2.53;eth1|10.20.0.1|10.10.0.1"},
      {"routes",
       "default via 10.10.0.254 dev eth0 onlink\n"
       "10.10.0.0/24 dev eth0 proto kernel scope link src 10.10.0.1\n"
       "10.20.0.0/24 dev eth1 proto kernel scope link src 10.20.0.1\n"},
      {"outbound_if", "eth0 (10.10.0.1)"},
      {"c4_result",
       schools > 0 ? kProbeAnswers[n / 7 % 4] : "218.0.0.189 (电信), 221.0.0.130 (联通)"},
  };
}

// The value at fraction p of the sorted latencies; 0 for none.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// Prints the run's rate, latency percentiles (sorted here) and failures as
// one line of JSON on standard output.
inline void printRun(int records, int clients, double seconds, std::vector<double>& latencies,
                     int failures) {
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"records\": %d, \"clients\": %d, \"seconds\": %.3f, \"per_second\": %.0f, "
      "\"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"failures\": %d}\n",
      records, clients, seconds, records / seconds, percentile(latencies, 0.50),
      percentile(latencies, 0.99), latencies.empty() ? 0 : latencies.back(), failures);
}

}  // namespace netcheck::bench
