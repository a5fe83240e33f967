// Times resolveDomainWithDNS: runs it N times and prints the median and the
// extremes in milliseconds, with the last result text. Used by
// bench/probe_lookup.sh inside a namespace of its own; never run it where the
// name would be sent to a real nameserver.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/probe/probe.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAME DNS_SERVER RUNS\n", argv[0]);
    return 2;
  }
  std::string_view runsText = argv[3];
  int runs = 0;
  auto [end, error] = std::from_chars(runsText.data(), runsText.data() + runsText.size(), runs);
  if (error != std::errc() || end != runsText.data() + runsText.size() || runs < 1) {
    std::fprintf(stderr, "RUNS must be a positive number\n");
    return 2;
  }
  std::vector<double> times;
  std::string result;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    result = netcheck::resolveDomainWithDNS(argv[1], argv[2]);
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    times.push_back(elapsed.count());
  }
  std::sort(times.begin(), times.end());
  std::printf("runs %d  median %.1f ms  min %.1f ms  max %.1f ms  result: %s\n", runs,
              times[times.size() / 2], times.front(), times.back(), result.c_str());
  return 0;
}
