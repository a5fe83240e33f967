#include "agent/survey/netlink.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <bit>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace netcheck {
namespace {

// Netlink is in host byte order; these fixtures are written little-endian.
NetlinkDump concat(std::initializer_list<std::initializer_list<unsigned char>> parts) {
  NetlinkDump dump;
  for (auto part : parts) dump.insert(dump.end(), part.begin(), part.end());
  return dump;
}

const std::initializer_list<unsigned char> kTunLink = {
    44,   0,    0,   0,                // nlmsg_len
    16,   0,                           // nlmsg_type RTM_NEWLINK
    2,    0,                           // nlmsg_flags NLM_F_MULTI
    1,    0,    0,   0,                // nlmsg_seq
    0,    0,    0,   0,                // nlmsg_pid
    0,    0,                           // ifi_family AF_UNSPEC, padding
    0xfe, 0xff,                        // ifi_type ARPHRD_NONE
    7,    0,    0,   0,                // ifi_index 7
    0x11, 0,    0,   0,                // ifi_flags IFF_UP | IFF_POINTOPOINT
    0,    0,    0,   0,                // ifi_change
    9,    0,    3,   0,                // nla_len 9, IFLA_IFNAME
    't',  'u',  'n', '0', 0, 0, 0, 0,  // "tun0", NUL, padding
};

const std::initializer_list<unsigned char> kPointToPointAddress = {
    52,  0,   0,    0,  // nlmsg_len
    20,  0,             // nlmsg_type RTM_NEWADDR
    2,   0,             // nlmsg_flags NLM_F_MULTI
    1,   0,   0,    0,  // nlmsg_seq
    0,   0,   0,    0,  // nlmsg_pid
    2,   32,  0x80, 0,  // ifa_family AF_INET, prefix 32, IFA_F_PERMANENT, scope universe
    7,   0,   0,    0,  // ifa_index 7
    8,   0,   1,    0,  // nla_len 8, IFA_ADDRESS (the peer)
    10,  9,   0,    2,  //   10.9.0.2
    8,   0,   2,    0,  // nla_len 8, IFA_LOCAL
    10,  9,   0,    1,  //   10.9.0.1
    9,   0,   3,    0,  // nla_len 9, IFA_LABEL
    't', 'u', 'n',  '0', 0, 0, 0, 0,  // "tun0", NUL, padding
};

const std::initializer_list<unsigned char> kMappedAddress = {
    44, 0,   0, 0,  // nlmsg_len
    20, 0,          // nlmsg_type RTM_NEWADDR
    2,  0,          // nlmsg_flags NLM_F_MULTI
    1,  0,   0, 0,  // nlmsg_seq
    0,  0,   0, 0,  // nlmsg_pid
    10, 128, 0, 0,  // ifa_family AF_INET6, prefix 128, no flags, scope universe
    7,  0,   0, 0,  // ifa_index 7
    20, 0,   1, 0,  // nla_len 20, IFA_ADDRESS (no IFA_LOCAL: it is ours)
    0,  0,   0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 7, 0, 1,  // ::ffff:10.7.0.1
};

const std::initializer_list<unsigned char> kShortAddress = {
    32, 0,  0, 0,  // nlmsg_len
    20, 0,         // nlmsg_type RTM_NEWADDR
    2,  0,         // nlmsg_flags NLM_F_MULTI
    1,  0,  0, 0,  // nlmsg_seq
    0,  0,  0, 0,  // nlmsg_pid
    2,  24, 0, 0,  // ifa_family AF_INET, prefix 24
    7,  0,  0, 0,  // ifa_index 7
    6,  0,  2, 0,  // nla_len 6, IFA_LOCAL with two bytes only: not an address
    10, 9,  0, 0,  //   payload and padding
};

const std::initializer_list<unsigned char> kDone = {
    20, 0, 0, 0,  // nlmsg_len
    3,  0,        // nlmsg_type NLMSG_DONE
    2,  0,        // nlmsg_flags NLM_F_MULTI
    1,  0, 0, 0,  // nlmsg_seq
    0,  0, 0, 0,  // nlmsg_pid
    0,  0, 0, 0,  // error 0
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
  // Where the link and the two addresses end in the bytes.
  const size_t linkEnd = kTunLink.size();
  const size_t firstEnd = linkEnd + kPointToPointAddress.size();
  const size_t secondEnd = firstEnd + kMappedAddress.size();
  for (size_t size = 0; size <= dump.size(); ++size) {
    NetlinkDump cut(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(parseLinks(cut).size(), size >= linkEnd ? 1u : 0u) << size;
    std::vector<LinkAddress> addresses = parseAddresses(cut);
    ASSERT_EQ(addresses.size(), size_t{size >= firstEnd} + size_t{size >= secondEnd}) << size;
    for (size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(formatIPAddress(addresses[i].IP), formatIPAddress(all[i].IP)) << size;
    }
  }
}

// A 32-byte RTM_NEWADDR message of 10.4.0.1 whose nlmsg_len is `length`.
NetlinkDump addressWithLength(uint32_t length) {
  NetlinkDump message = concat({
      {0, 0, 0, 0},   // nlmsg_len, set below
      {20, 0,         // nlmsg_type RTM_NEWADDR
       2, 0,          // nlmsg_flags NLM_F_MULTI
       1, 0, 0, 0,    // nlmsg_seq
       0, 0, 0, 0},   // nlmsg_pid
      {2, 24, 0, 0,   // ifa_family AF_INET, prefix 24
       4, 0, 0, 0},   // ifa_index 4
      {8, 0, 2, 0,    // nla_len 8, IFA_LOCAL
       10, 4, 0, 1},  //   10.4.0.1
  });
  std::memcpy(message.data(), &length, sizeof length);
  return message;
}

TEST_F(NetlinkParse, StopsAtALengthThatRunsPastTheBytes) {
  struct Case {
    uint32_t Length;
    size_t Want;  // addresses read from the message alone
  };
  const Case cases[] = {
      {32, 1},         {28, 0},         {24, 0},         {16, 0},         {15, 0},
      {0, 0},          {33, 0},         {36, 0},         {0x7fffffff, 0}, {0x80000000, 0},
      {0xffffffe0, 0}, {0xfffffff0, 0}, {0xfffffffc, 0}, {0xffffffff, 0},
  };
  for (const Case& c : cases) {
    NetlinkDump alone = addressWithLength(c.Length);
    EXPECT_EQ(parseAddresses(alone).size(), c.Want) << c.Length;
    EXPECT_TRUE(parseLinks(alone).empty()) << c.Length;
    // The messages before it are kept.
    NetlinkDump after = concat({kTunLink, kPointToPointAddress});
    after.insert(after.end(), alone.begin(), alone.end());
    std::vector<LinkAddress> addresses = parseAddresses(after);
    ASSERT_EQ(addresses.size(), 1 + c.Want) << c.Length;
    EXPECT_EQ(formatIPAddress(addresses[0].IP), "10.9.0.1") << c.Length;
    EXPECT_EQ(parseLinks(after).size(), 1u) << c.Length;
  }
}

TEST_F(NetlinkParse, StopsAtAnAttributeThatRunsPastItsMessage) {
  // IFA_LOCAL's nla_len 9..0xffff reaches past the 32-byte message; the
  // message after it in the bytes must not be read as its payload.
  for (uint16_t attributeLength : {9, 12, 16, 0xffff}) {
    NetlinkDump bytes = addressWithLength(32);
    std::memcpy(bytes.data() + 24, &attributeLength, sizeof attributeLength);
    bytes.insert(bytes.end(), kPointToPointAddress.begin(), kPointToPointAddress.end());
    std::vector<LinkAddress> addresses = parseAddresses(bytes);
    ASSERT_EQ(addresses.size(), 1u) << attributeLength;
    EXPECT_EQ(formatIPAddress(addresses[0].IP), "10.9.0.1") << attributeLength;
  }
}

// An RTM_NEWLINK message of index 3, up, whose IFLA_IFNAME payload is `name`.
NetlinkDump linkNamed(std::string_view name) {
  const size_t attributeLength = 4 + name.size();
  const uint32_t length = static_cast<uint32_t>(32 + attributeLength);
  NetlinkDump message = concat({
      {0, 0, 0, 0},  // nlmsg_len, set below
      {16, 0,        // nlmsg_type RTM_NEWLINK
       2, 0,         // nlmsg_flags NLM_F_MULTI
       1, 0, 0, 0,   // nlmsg_seq
       0, 0, 0, 0},  // nlmsg_pid
      {0, 0, 1, 0,   // ifi_family AF_UNSPEC, padding, ifi_type ARPHRD_ETHER
       3, 0, 0, 0,   // ifi_index 3
       1, 0, 0, 0,   // ifi_flags IFF_UP
       0, 0, 0, 0},  // ifi_change
      {static_cast<unsigned char>(attributeLength), 0, 3, 0},  // nla_len, IFLA_IFNAME
  });
  message.insert(message.end(), name.begin(), name.end());
  message.resize((message.size() + 3) & ~size_t{3}, 0);
  std::memcpy(message.data(), &length, sizeof length);
  return message;
}

TEST_F(NetlinkParse, ReadsANameUpToItsNul) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view Payload;
    std::string_view Want;  // empty: no link
  };
  const Case cases[] = {
      {"eth0\0"sv, "eth0"}, {"eth0\0\0\0\0"sv, "eth0"},
      {"a\0b\0"sv, "a"},    {"eth0"sv, ""},  // no NUL
      {"eth0\0x"sv, ""},                     // does not end in its NUL
      {"\0"sv, ""},                          // empty name
      {""sv, ""},                            // no payload
  };
  for (const Case& c : cases) {
    std::vector<NetworkLink> links = parseLinks(linkNamed(c.Payload));
    if (c.Want.empty()) {
      EXPECT_TRUE(links.empty()) << c.Payload;
    } else {
      ASSERT_EQ(links.size(), 1u) << c.Payload;
      EXPECT_EQ(links[0].Name, c.Want) << c.Payload;
      EXPECT_EQ(links[0].Index, 3u);
    }
  }
}

TEST_F(NetlinkParse, ChecksEachDatagramOfADump) {
  const uint32_t sequence = 1;
  const uint32_t port = 0x1234;
  NetlinkDump otherSequence = concat({kTunLink});
  otherSequence[8] = 2;
  NetlinkDump sequenceZero = concat({kTunLink, kDone});
  sequenceZero[8] = 0;
  sequenceZero[kTunLink.size() + 8] = 0;
  NetlinkDump otherPort = concat({kTunLink});
  otherPort[12] = 0x99;
  NetlinkDump ourPort = concat({kTunLink});
  ourPort[12] = 0x34;
  ourPort[13] = 0x12;
  NetlinkDump interrupted = concat({kTunLink});
  interrupted[6] |= 0x10;  // NLM_F_DUMP_INTR
  const NetlinkDump error = concat({{
      36,   0,    0,    0,                                         // nlmsg_len
      2,    0,                                                     // nlmsg_type NLMSG_ERROR
      0,    0,                                                     // nlmsg_flags
      1,    0,    0,    0,                                         // nlmsg_seq
      0,    0,    0,    0,                                         // nlmsg_pid
      0xff, 0xff, 0xff, 0xff,                                      // error -EPERM
      0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // the request's header
  }});
  struct Case {
    const char* Name;
    NetlinkDump Datagram;
    DumpPart Want;
  };
  const Case cases[] = {
      {"messages", concat({kTunLink, kPointToPointAddress}), DumpPart::kMore},
      {"done", concat({kTunLink, kDone}), DumpPart::kDone},
      {"done first", concat({kDone, kShortAddress}), DumpPart::kDone},
      {"our port", ourPort, DumpPart::kMore},
      {"sequence 0", sequenceZero, DumpPart::kDone},  // not checked, as the port 0 of the others
      {"other sequence", otherSequence, DumpPart::kFailed},
      {"other port", otherPort, DumpPart::kFailed},
      {"interrupted", interrupted, DumpPart::kInterrupted},
      {"error", error, DumpPart::kFailed},
      {"length past the end", addressWithLength(0xfffffff0), DumpPart::kFailed},
      {"cut short", concat({kTunLink, {20, 0, 0, 0}}), DumpPart::kFailed},
      {"empty", {}, DumpPart::kMore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkDumpDatagram(c.Datagram, sequence, port), c.Want) << c.Name;
  }
}

}  // namespace
}  // namespace netcheck
