// Runs inside a network and mount namespace of its own (see CMakeLists.txt):
// real links, addresses and routes, and a bind-mounted resolver file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/common/netns_test_support.h"
#include "agent/survey/interfaces.h"
#include "agent/survey/outbound_ip.h"

namespace netcheck {
namespace {

using testing::bindMountText;
using testing::loopbackUp;
using testing::sh;

const std::vector<std::string> kNameservers = {"114.114.114.114", "8.8.8.8", "114.114.114.114"};

class SurveyNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(loopbackUp());
    ASSERT_TRUE(bindMountText("/etc/resolv.conf",
                              "nameserver 114.114.114.114\n"
                              "  nameserver  8.8.8.8\n"
                              "# nameserver 1.1.1.1\n"
                              "nameserver 114.114.114.114\n"));
    const char* commands[] = {
        // Up with carrier (both ends up).
        "ip link add veth0 type veth peer name veth0p",
        "ip link set veth0 up && ip link set veth0p up",
        "ip addr add 192.168.1.10/24 dev veth0",
        // Up without carrier: the peer stays down.
        "ip link add veth1 type veth peer name veth1p",
        "ip link set veth1 up",
        "ip addr add 10.0.0.5/24 dev veth1",
        // Down, with an address.
        "ip link add veth2 type veth peer name veth2p",
        "ip addr add 10.2.0.1/24 dev veth2",
        // IPv6 only.
        "ip link add veth3 type veth peer name veth3p",
        "ip link set veth3 up",
        "ip addr add 2001:db8::3/64 dev veth3 nodad",
        // Only a loopback-range address.
        "ip link add veth4 type veth peer name veth4p",
        "ip link set veth4 up",
        "ip addr add 127.0.0.2/8 dev veth4",
        // A primary, a secondary and a labelled address.
        "ip link add veth5 type veth peer name veth5p",
        "ip link set veth5 up",
        "ip addr add 10.5.0.1/24 dev veth5",
        "ip addr add 10.5.0.2/24 dev veth5",
        "ip addr add 10.6.0.1/24 dev veth5 label veth5:1",
        // An IPv4-mapped IPv6 address.
        "ip link add veth6 type veth peer name veth6p",
        "ip link set veth6 up",
        "ip addr add ::ffff:10.7.0.1/128 dev veth6 nodad",
        // Point to point: the local address, not the peer's.
        "ip tuntap add mode tun name tun0",
        "ip link set tun0 up",
        "ip addr add 10.9.0.1 peer 10.9.0.2 dev tun0",
        // An address of the loopback interface outside 127.0.0.0/8.
        "ip addr add 10.8.0.2/32 dev lo",
    };
    for (const char* command : commands) ASSERT_TRUE(sh(command)) << command;
  }

  void SetUp() override { sh("ip route del 8.8.0.0/16 2>/dev/null"); }
};

TEST_F(SurveyNamespace, ListsActiveInterfacesWithTheirIPv4Addresses) {
  ASSERT_TRUE(sh("ip route add 8.8.0.0/16 dev veth0"));
  InterfacesInfo info = getInterfacesInfo();

  std::map<std::string, std::vector<std::string>> listed;
  std::vector<std::string> order;
  for (const InterfaceDetails& detail : info.Details) {
    EXPECT_EQ(detail.DNS, kNameservers) << detail.Name;
    listed[detail.Name] = detail.IPs;
    order.push_back(detail.Name);
  }
  const std::map<std::string, std::vector<std::string>> want = {
      {"veth0", {"192.168.1.10"}},
      {"veth1", {"10.0.0.5"}},
      {"veth5", {"10.5.0.1", "10.6.0.1", "10.5.0.2"}},  // the kernel's order
      {"veth6", {"10.7.0.1"}},
      {"tun0", {"10.9.0.1"}},
  };
  EXPECT_EQ(listed, want);
  // The kernel's link order is the order of creation here.
  EXPECT_EQ(order, (std::vector<std::string>{"veth0", "veth1", "veth5", "veth6", "tun0"}));

  const std::string dns = "|114.114.114.114,8.8.8.8,114.114.114.114";
  EXPECT_EQ(info.Summary, "veth0|192.168.1.10" + dns + ";veth1|10.0.0.5" + dns +
                              ";veth5|10.5.0.1,10.6.0.1,10.5.0.2" + dns + ";veth6|10.7.0.1" + dns +
                              ";tun0|10.9.0.1" + dns);
  EXPECT_EQ(info.Outbound, "veth0 (192.168.1.10)");
  EXPECT_EQ(getOutboundIP(), "192.168.1.10");
}

TEST_F(SurveyNamespace, OutboundAddressFollowsTheRouteTo8888) {
  struct Case {
    const char* Route;  // covers 8.8.8.8, or nullptr for no route
    std::string WantIP;
    std::string WantOutbound;
  };
  const Case cases[] = {
      {"ip route add 8.8.0.0/16 dev veth5", "10.5.0.1", "veth5 (10.5.0.1)"},
      {"ip route add 8.8.0.0/16 dev veth5 src 10.5.0.2", "10.5.0.2", "veth5 (10.5.0.2)"},
      {"ip route add 8.8.0.0/16 via 10.9.0.2 dev tun0", "10.9.0.1", "tun0 (10.9.0.1)"},
      // A source address on no listed interface (lo is never listed).
      {"ip route add 8.8.0.0/16 dev veth0 src 10.8.0.2", "10.8.0.2", "未知 (10.8.0.2)"},
      // A source address on an interface that is down.
      {"ip route add 8.8.0.0/16 dev veth0 src 10.2.0.1", "10.2.0.1", "未知 (10.2.0.1)"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    sh("ip route del 8.8.0.0/16 2>/dev/null");
    if (c.Route) {
      ASSERT_TRUE(sh(c.Route)) << c.Route;
    }
    const char* label = c.Route ? c.Route : "no route";
    EXPECT_EQ(getOutboundIP(), c.WantIP) << label;
    InterfacesInfo info = getInterfacesInfo();
    EXPECT_EQ(info.Outbound, c.WantOutbound) << label;
    EXPECT_EQ(info.Details.size(), 5u) << label;
  }
}

TEST_F(SurveyNamespace, UnreadableResolverFileGivesEmptyNameserverLists) {
  // An empty file system over /etc, in this namespace only: the file is gone.
  ASSERT_TRUE(sh("mount -t tmpfs none /etc"));
  InterfacesInfo info = getInterfacesInfo();
  ASSERT_TRUE(sh("umount /etc"));
  ASSERT_FALSE(info.Details.empty());
  for (const InterfaceDetails& detail : info.Details)
    EXPECT_TRUE(detail.DNS.empty()) << detail.Name;
  EXPECT_TRUE(info.Summary.starts_with("veth0|192.168.1.10|;")) << info.Summary;
}

}  // namespace
}  // namespace netcheck
