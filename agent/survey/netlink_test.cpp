#include "agent/survey/netlink.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <bit>
#include <initializer_list>

namespace netcheck {
namespace {

// Netlink is in host byte order; these fixtures are written little-endian.
NetlinkDump concat(std::initializer_list<std::initializer_list<unsigned char>> parts) {
  NetlinkDump dump;
  for (auto part : parts) dump.insert(dump.end(), part.begin(), part.end());
  return dump;
}

const std::initializer_list<unsigned char> kTunLink = {
    44, 0, 0, 0,     // nlmsg_len
    16, 0,           // nlmsg_type RTM_NEWLINK
    2, 0,            // nlmsg_flags NLM_F_MULTI
    1, 0, 0, 0,      // nlmsg_seq
    0, 0, 0, 0,      // nlmsg_pid
    0, 0,            // ifi_family AF_UNSPEC, padding
    0xfe, 0xff,      // ifi_type ARPHRD_NONE
    7, 0, 0, 0,      // ifi_index 7
    0x11, 0, 0, 0,   // ifi_flags IFF_UP | IFF_POINTOPOINT
    0, 0, 0, 0,      // ifi_change
    9, 0, 3, 0,      // nla_len 9, IFLA_IFNAME
    't', 'u', 'n', '0', 0, 0, 0, 0,  // "tun0", NUL, padding
};

const std::initializer_list<unsigned char> kPointToPointAddress = {
    52, 0, 0, 0,     // nlmsg_len
    20, 0,           // nlmsg_type RTM_NEWADDR
    2, 0,            // nlmsg_flags NLM_F_MULTI
    1, 0, 0, 0,      // nlmsg_seq
    0, 0, 0, 0,      // nlmsg_pid
    2, 32, 0x80, 0,  // ifa_family AF_INET, prefix 32, IFA_F_PERMANENT, scope universe
    7, 0, 0, 0,      // ifa_index 7
    8, 0, 1, 0,      // nla_len 8, IFA_ADDRESS (the peer)
    10, 9, 0, 2,     //   10.9.0.2
    8, 0, 2, 0,      // nla_len 8, IFA_LOCAL
    10, 9, 0, 1,     //   10.9.0.1
    9, 0, 3, 0,      // nla_len 9, IFA_LABEL
    't', 'u', 'n', '0', 0, 0, 0, 0,  // "tun0", NUL, padding
};

const std::initializer_list<unsigned char> kMappedAddress = {
    44, 0, 0, 0,     // nlmsg_len
    20, 0,           // nlmsg_type RTM_NEWADDR
    2, 0,            // nlmsg_flags NLM_F_MULTI
    1, 0, 0, 0,      // nlmsg_seq
    0, 0, 0, 0,      // nlmsg_pid
    10, 128, 0, 0,   // ifa_family AF_INET6, prefix 128, no flags, scope universe
    7, 0, 0, 0,      // ifa_index 7
    20, 0, 1, 0,     // nla_len 20, IFA_ADDRESS (no IFA_LOCAL: it is ours)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 7, 0, 1,  // ::ffff:10.7.0.1
};

const std::initializer_list<unsigned char> kShortAddress = {
    32, 0, 0, 0,     // nlmsg_len
    20, 0,           // nlmsg_type RTM_NEWADDR
    2, 0,            // nlmsg_flags NLM_F_MULTI
    1, 0, 0, 0,      // nlmsg_seq
    0, 0, 0, 0,      // nlmsg_pid
    2, 24, 0, 0,     // ifa_family AF_INET, prefix 24
    7, 0, 0, 0,      // ifa_index 7
    6, 0, 2, 0,      // nla_len 6, IFA_LOCAL with two bytes only: not an address
    10, 9, 0, 0,     //   payload and padding
};

const std::initializer_list<unsigned char> kDone = {
    20, 0, 0, 0,     // nlmsg_len
    3, 0,            // nlmsg_type NLMSG_DONE
    2, 0,            // nlmsg_flags NLM_F_MULTI
    1, 0, 0, 0,      // nlmsg_seq
    0, 0, 0, 0,      // nlmsg_pid
    0, 0, 0, 0,      // error 0
};

class NetlinkParse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  }
  // Everything after NLMSG_DONE is not part of the dump.
  const NetlinkDump dump = concat({kTunLink, kPointToPointAddress, kMappedAddress, kShortAddress,
                                   kDone, kPointToPointAddress, kTunLink});
};

TEST_F(NetlinkParse, ReadsLinksAndLocalAddresses) {
  std::vector<NetworkLink> links = parseLinks(dump);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Index, 7u);
  EXPECT_EQ(links[0].Name, "tun0");
  EXPECT_EQ(links[0].Flags, static_cast<uint32_t>(IFF_UP | IFF_POINTOPOINT));

  std::vector<LinkAddress> addresses = parseAddresses(dump);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].Index, 7u);
  EXPECT_EQ(formatIPAddress(addresses[0].IP), "10.9.0.1");
  EXPECT_EQ(addresses[1].Index, 7u);
  EXPECT_EQ(formatIPAddress(addresses[1].IP), "::ffff:10.7.0.1");
}

TEST_F(NetlinkParse, CutDumpGivesTheWholeMessagesBeforeTheCut) {
  const std::vector<LinkAddress> all = parseAddresses(dump);
  for (size_t size = 0; size <= dump.size(); ++size) {
    NetlinkDump cut(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_LE(parseLinks(cut).size(), 1u) << size;
    std::vector<LinkAddress> addresses = parseAddresses(cut);
    ASSERT_LE(addresses.size(), all.size()) << size;
    for (size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(formatIPAddress(addresses[i].IP), formatIPAddress(all[i].IP)) << size;
    }
  }
}

}  // namespace
}  // namespace netcheck
