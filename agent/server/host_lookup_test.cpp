#include "agent/server/host_lookup.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

// The names as "name:port", a "P" after a name libcurl looks up as an HTTP
// or HTTPS proxy, joined with spaces.
std::string describe(const std::vector<ConnectName>& names) {
  std::string text;
  for (const ConnectName& name : names) {
    if (!text.empty()) text += ' ';
    text += name.Name + ":" + std::to_string(name.Port) + (name.HTTPProxy ? "P" : "");
  }
  return text;
}

TEST(NamesToLookUp, AreTheNamesLibcurlWouldLookUp) {
  struct Case {
    std::string_view URL;
    std::string_view Proxy;
    std::string_view Want;
  };
  const Case cases[] = {
      {"https://collector.example.edu", "", "collector.example.edu:443"},
      {"https://Collector.Example.edu:8443/api/ip", "", "Collector.Example.edu:8443"},
      {"https://192.0.2.1/api/ip", "", ""},
      {"https://[2001:db8::1]:8443/", "", ""},
      {"https://[fe80::1%25eth0]/", "", ""},
      // Through an HTTP or HTTPS proxy only the proxy's name: it looks up the server.
      {"https://collector.example.edu", "http://proxy.school:3128", "proxy.school:3128P"},
      {"https://collector.example.edu", "proxy.school:3128", "proxy.school:3128P"},
      {"https://collector.example.edu", "proxy.school", "proxy.school:1080P"},
      {"https://collector.example.edu", "https://proxy.school", "proxy.school:443P"},
      {"https://collector.example.edu", "HTTP://proxy.school:8080/", "proxy.school:8080P"},
      {"https://collector.example.edu", "http://127.0.0.1:3128", ""},
      {"https://collector.example.edu", "http://[::1]:3128", ""},
      // SOCKS: socks4 and socks5 look the server up locally, socks4a and socks5h do not.
      {"https://collector.example.edu", "socks5://proxy.school",
       "proxy.school:1080 collector.example.edu:443"},
      {"https://collector.example.edu:8443", "socks4://127.0.0.1:1080",
       "collector.example.edu:8443"},
      {"https://collector.example.edu", "socks5h://proxy.school:1080", "proxy.school:1080"},
      {"https://collector.example.edu", "socks4a://proxy.school:1080", "proxy.school:1080"},
      // A proxy libcurl refuses is not looked up.
      {"https://collector.example.edu", "ftp://proxy.school", ""},
      {"https://collector.example.edu", "http://proxy school", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(namesToLookUp(hostPortOf(std::string(c.URL)), c.Proxy)), c.Want)
        << c.URL << " via " << c.Proxy;
  }
  EXPECT_EQ(describe(namesToLookUp(hostPortOf("not a url"), "")), "");
}

TEST(ResolveEntry, ListsTheAddressesInOrderWithIPv6Bracketed) {
  std::vector<IPAddress> addresses = {*parseIPAddress("2001:db8::1"), *parseIPAddress("192.0.2.1"),
                                      *parseIPAddress("::ffff:192.0.2.2")};
  EXPECT_EQ(resolveEntry({"collector.example.edu", 443, false}, addresses),
            "collector.example.edu:443:[2001:db8::1],192.0.2.1,[::ffff:192.0.2.2]");
}

TEST(LookupFailureText, NamesAnHTTPProxyApart) {
  EXPECT_EQ(lookupFailureText({"collector.example.edu", 443, false}),
            "Could not resolve host: collector.example.edu");
  EXPECT_EQ(lookupFailureText({"proxy.school", 3128, true}),
            "Could not resolve proxy: proxy.school");
}

}  // namespace
}  // namespace netcheck
