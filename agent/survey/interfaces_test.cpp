/*
 * Checks the interface helpers on hand-built links, addresses and details, without netlink. It
 * covers which links and addresses collectInterfaces keeps and in what order, how
 * formatInterfacesSummary joins its fields and separators, and which interface name formatOutbound
 * picks when an address appears more than once.
 */
#include "agent/survey/interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// Dereferences the result without a check, so every literal passed in must parse.
IPAddress ip(const char* text) { return *parseIPAddress(text); }

TEST(CollectInterfaces, KeepsUpNonLoopbackLinksWithIPv4Addresses) {
  const std::vector<NetworkLink> links = {
      {1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING},
      {2, "eth0", IFF_UP | IFF_RUNNING},
      {3, "down0", 0},
      {4, "v6only", IFF_UP},
      {5, "local0", IFF_UP},
      {6, "nocarrier", IFF_UP},  // IFF_RUNNING clear: still listed
      {7, "mapped0", IFF_UP},
  };
  // Addresses of one link are scattered through the list to show that each entry's IPs keep this
  // vector's order. fe80::1 is IPv6 and is skipped. Index 99 matches no link and is ignored.
  const std::vector<LinkAddress> addresses = {
      {1, ip("127.0.0.1")},        {2, ip("192.168.1.10")}, {3, ip("10.3.0.1")},
      {4, ip("2001:db8::4")},      {5, ip("127.0.0.2")},    {6, ip("10.6.0.1")},
      {2, ip("fe80::1")},          {2, ip("192.168.1.11")}, {7, ip("::ffff:10.7.0.1")},
      {7, ip("::ffff:127.0.0.9")}, {99, ip("10.99.0.1")},  // no such link
  };
  const std::vector<std::string> dns = {"114.114.114.114", "8.8.8.8"};

  std::vector<InterfaceDetails> details = collectInterfaces(links, addresses, dns);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].Name, "eth0");
  EXPECT_EQ(details[0].IPs, (std::vector<std::string>{"192.168.1.10", "192.168.1.11"}));
  EXPECT_EQ(details[0].DNS, dns);
  EXPECT_EQ(details[1].Name, "nocarrier");
  EXPECT_EQ(details[1].IPs, std::vector<std::string>{"10.6.0.1"});
  EXPECT_EQ(details[2].Name, "mapped0");
  EXPECT_EQ(details[2].IPs, std::vector<std::string>{"10.7.0.1"});
}

TEST(FormatInterfacesSummary, JoinsItemsWithTheirSeparators) {
  struct Case {
    std::vector<InterfaceDetails> Details;
    std::string Want;
  };
  const std::vector<std::string> dns = {"114.114.114.114", "8.8.8.8"};
  // An empty DNS list leaves a trailing '|' after the addresses, and an empty details list gives
  // an empty string rather than a lone separator.
  const Case cases[] = {
      {{{"eth0", {"192.168.1.10"}, dns}, {"wlan0", {"10.0.0.5"}, dns}},
       "eth0|192.168.1.10|114.114.114.114,8.8.8.8;wlan0|10.0.0.5|114.114.114.114,8.8.8.8"},
      {{{"eth0", {"192.168.1.10"}, {}}}, "eth0|192.168.1.10|"},
      {{{"eth0", {"192.168.1.10", "192.168.1.11"}, {"::1"}}}, "eth0|192.168.1.10,192.168.1.11|::1"},
      // Names go in as they are, without quoting.
      {{{"a|b;c", {"10.0.0.1"}, {}}}, "a|b;c|10.0.0.1|"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatInterfacesSummary(c.Details), c.Want) << c.Want;
  }
}

TEST(FormatOutbound, NamesTheLastInterfaceHoldingTheAddress) {
  const std::vector<InterfaceDetails> details = {
      {"eth0", {"192.168.1.10", "10.0.0.5"}, {}},
      {"wlan0", {"10.0.0.5"}, {}},
  };
  struct Case {
    std::string OutboundIP;
    std::string Want;
  };
  const Case cases[] = {
      {"192.168.1.10", "eth0 (192.168.1.10)"},
      {"10.0.0.5", "wlan0 (10.0.0.5)"},
      {"10.8.0.2", "未知 (10.8.0.2)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatOutbound(details, c.OutboundIP), c.Want) << c.OutboundIP;
  }
}

}  // namespace
}  // namespace netcheck
