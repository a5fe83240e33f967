// Load client for the collector benchmarks: posts RECORDS report records
// from CLIENTS concurrent keep-alive connections and prints the rate, the
// latency percentiles and the failures as one line of JSON. Records are
// numbered from FIRST (default 0); with SCHOOLS, record n comes from school
// n % SCHOOLS (else every record from a school of its own), from an egress
// address (X-Real-IP, for a collector with --trust-proxy) on one of the
// lines or on none, with a probe answer on one of the lines. With SOURCES,
// client c connects from 127.0.1.(c % SOURCES + 1), so that many clients
// stay under the collector's connections per address.
//
// Usage: collector_load_client HOST PORT RECORDS CLIENTS [FIRST [SCHOOLS [SOURCES]]]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>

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

#include "bench/collector_load_record.h"

namespace {

using Clock = std::chrono::steady_clock;

// Egress networks the location database places on each line, two a line,
// and two on none.
constexpr const char* kEgressNetworks[] = {
    "202.96.128.", "219.141.136.", "202.106.0.", "123.123.123.", "211.136.192.",
    "112.4.0.",    "202.112.0.",   "101.6.6.",   "192.0.2.",     "114.114.114."};

std::string egressAddress(long n) {
  return std::string(kEgressNetworks[n % 10]) + std::to_string(n / 10 % 250 + 1);
}

std::string body(long n, long schools) { return netcheck::bench::loadRecord(n, schools).dump(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 8) {
    std::fprintf(stderr,
                 "usage: collector_load_client HOST PORT RECORDS CLIENTS"
                 " [FIRST [SCHOOLS [SOURCES]]]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int records = std::atoi(argv[3]);
  const int clients = std::atoi(argv[4]);
  const long first = argc > 5 ? std::atol(argv[5]) : 0;
  const long schools = argc > 6 ? std::atol(argv[6]) : 0;
  const int sources = argc > 7 ? std::atoi(argv[7]) : 0;

  std::atomic<int> next = 0;
  std::atomic<int> failures = 0;
  std::mutex mutex;
  std::vector<double> latencies;
  latencies.reserve(records);

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      if (sources > 0) {
        const std::string from = "127.0.1." + std::to_string(c % sources + 1);
        client.set_socket_options([from](socket_t fd) {
          sockaddr_in address{};
          address.sin_family = AF_INET;
          inet_pton(AF_INET, from.c_str(), &address.sin_addr);
          bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        });
      }
      std::vector<double> own;
      for (int n = next++; n < records; n = next++) {
        const std::string payload = body(first + n, schools);
        const httplib::Headers headers = {{"X-Real-IP", egressAddress(first + n)}};
        const auto sent = Clock::now();
        const auto result = client.Post("/api/client_submit", headers, payload, "application/json");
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

  netcheck::bench::printRun(records, clients, seconds, latencies, failures.load());
  return failures == 0 ? 0 : 1;
}
