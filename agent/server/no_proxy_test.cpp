/*
 * Checks noProxyExempts against a table of NO_PROXY lists, hosts and ports with the expected
 * answer for each. The table covers "*", the three name forms, letter case and a final dot, port
 * limits, separators and broken entries, and IPv4 and IPv6 addresses and networks.
 */
#include "agent/server/no_proxy.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(NoProxyExempts, MatchesEntriesAsUsersWriteThem) {
  struct Case {
    std::string_view NoProxy;
    std::string_view Host;
    int Port;
    bool Want;
  };
  // The cases include near misses: "du.cn" and "*.du.cn" against "collector.edu.cn", where the
  // suffix does not start at a label boundary, and "collector.edu.cn.evil", a longer name. Also an
  // empty, non-numeric or out-of-range port after the colon, and a /33 IPv4 network. Finally an
  // IPv4 entry against an IPv4-mapped IPv6 host, and a network entry against a named host, all
  // expected false. The list ",,[,collector.edu.cn:x,collector.edu.cn" shows that the broken
  // entries "[" and ":x" do not stop the last one from matching.
  const Case cases[] = {
      {"", "collector.edu.cn", 443, false},
      {"*", "collector.edu.cn", 443, true},
      {"*", "[2001:db8::1]", 443, true},
      // A name, with or without a leading dot or "*.", covers itself and what lies under it.
      {"collector.edu.cn", "collector.edu.cn", 443, true},
      {"edu.cn", "collector.edu.cn", 443, true},
      {".edu.cn", "collector.edu.cn", 443, true},
      {"*.edu.cn", "collector.edu.cn", 443, true},
      {"*.edu.cn", "edu.cn", 443, true},
      {"*.edu.cn", "a.b.edu.cn", 443, true},
      {"du.cn", "collector.edu.cn", 443, false},
      {"*.du.cn", "collector.edu.cn", 443, false},
      {"other.edu.cn", "collector.edu.cn", 443, false},
      {"collector.edu.cn.evil", "collector.edu.cn", 443, false},
      {"COLLECTOR.Edu.CN.", "collector.edu.cn", 443, true},
      {"collector.edu.cn", "Collector.EDU.cn.", 443, true},
      // host:port exempts that port only.
      {"collector.edu.cn:443", "collector.edu.cn", 443, true},
      {"collector.edu.cn:8443", "collector.edu.cn", 443, false},
      {"*.edu.cn:8443", "collector.edu.cn", 8443, true},
      {"collector.edu.cn:", "collector.edu.cn", 443, false},
      {"collector.edu.cn:http", "collector.edu.cn", 443, false},
      {"collector.edu.cn:99999", "collector.edu.cn", 443, false},
      // Lists: commas and white space between entries; a bad entry spoils nothing.
      {"localhost, 127.0.0.1,collector.edu.cn:443", "collector.edu.cn", 443, true},
      {"localhost collector.edu.cn", "collector.edu.cn", 443, true},
      {",,[,collector.edu.cn:x,collector.edu.cn", "collector.edu.cn", 443, true},
      {"localhost,127.0.0.1", "collector.edu.cn", 443, false},
      // Addresses and networks, for hosts given as addresses.
      {"192.0.2.1", "192.0.2.1", 443, true},
      {"192.0.2.1:443", "192.0.2.1", 443, true},
      {"192.0.2.1:80", "192.0.2.1", 443, false},
      {"192.0.2.0/24", "192.0.2.77", 443, true},
      {"192.0.2.0/24", "192.0.3.1", 443, false},
      {"192.0.2.0/33", "192.0.2.1", 443, false},
      {"0.0.0.0/0", "198.51.100.1", 443, true},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"2001:db8:0::1", "2001:db8::1", 443, true},
      {"[2001:db8::1]", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:8443", "[2001:db8::1]", 443, false},
      {"2001:db8::/32", "[2001:db8:5::1]", 443, true},
      {"2001:db8::/32", "[2001:db9::1]", 443, false},
      {"192.0.2.1", "[::ffff:192.0.2.2]", 443, false},
      {"192.0.2.0/24", "collector.edu.cn", 443, false},
  };
  for (const Case& c : cases) {
    // The message quotes the list and names host and port, so a failure points to its case.
    EXPECT_EQ(noProxyExempts(c.NoProxy, c.Host, c.Port), c.Want)
        << '"' << c.NoProxy << "\" " << c.Host << ":" << c.Port;
  }
}

}  // namespace
}  // namespace netcheck
