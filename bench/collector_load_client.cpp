// Load client for the collector benchmark: posts RECORDS report records
// from CLIENTS concurrent keep-alive connections and prints the rate, the
// latency percentiles and the failures as one line of JSON.
//
// Usage: collector_load_client HOST PORT RECORDS CLIENTS
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string body(int n) {
  const nlohmann::ordered_json record = {
      {"school", "bench-school-" + std::to_string(n)},
      {"local_ip", "10.10.0.1"},
      {"public_ip", "203.0.113.7"},
      {"configured_dns", "10.10.0.1, 192.0.2.53"},
      {"interfaces_info", "eth0|10.10.0.1,10.10.0.9|10.10.0.1,192.0.2.53;eth1|10.20.0.1|10.10.0.1"},
      {"routes",
       "default via 10.10.0.254 dev eth0 onlink\n"
       "10.10.0.0/24 dev eth0 proto kernel scope link src 10.10.0.1\n"
       "10.20.0.0/24 dev eth1 proto kernel scope link src 10.20.0.1\n"},
      {"outbound_if", "eth0 (10.10.0.1)"},
      {"c4_result", "218.0.0.189 (电信), 221.0.0.130 (联通)"},
  };
  return record.dump();
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: collector_load_client HOST PORT RECORDS CLIENTS\n");
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int records = std::atoi(argv[3]);
  const int clients = std::atoi(argv[4]);

  std::atomic<int> next = 0;
  std::atomic<int> failures = 0;
  std::mutex mutex;
  std::vector<double> latencies;
  latencies.reserve(records);

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      std::vector<double> own;
      for (int n = next++; n < records; n = next++) {
        const std::string payload = body(n);
        const auto sent = Clock::now();
        const auto result = client.Post("/api/client_submit", payload, "application/json");
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!result || result->status != 200) {
          ++failures;
          std::fprintf(stderr, "record %d: %s\n", n,
                       result ? std::to_string(result->status).c_str()
                              : httplib::to_string(result.error()).c_str());
        }
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"records\": %d, \"clients\": %d, \"seconds\": %.3f, \"per_second\": %.0f, "
      "\"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"failures\": %d}\n",
      records, clients, seconds, records / seconds, percentile(latencies, 0.50),
      percentile(latencies, 0.99), latencies.empty() ? 0 : latencies.back(), failures.load());
  return failures == 0 ? 0 : 1;
}
