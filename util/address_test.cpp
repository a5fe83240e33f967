/*
 * Tests the address helpers on literal texts: which texts parse, what counts as loopback, how host
 * and port split, and the RFC 5952 form of IPv6. That includes the IPv4-mapped and IPv4-compatible
 * cases, which the formatter writes differently. A seeded random comparison with inet_ntop covers
 * addresses outside those cases.
 */
#include "util/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace netcheck {
namespace {

TEST(ParseIPAddress, AcceptsOnlyCompleteAddressTexts) {
  const std::string_view valid[] = {"0.0.0.0",        "114.114.114.114", "::1",
                                    "2001:DB8::0001", "::ffff:1.2.3.4",  "64:ff9b::c612:5"};
  for (std::string_view text : valid) EXPECT_TRUE(parseIPAddress(text)) << text;
  // Each invalid text fails for one reason: too few parts, a leading zero, a space after or
  // before, a zone suffix, trailing text, a name, an embedded NUL (length 8 given so the literal
  // keeps it), or a part above 255.
  const std::string_view invalid[] = {
      "",         "1.2.3",        "01.2.3.4",  "198.018.0.1", "1.2.3.4 ",
      " 1.2.3.4", "fe80::1%eth0", "1.2.3.4#x", "host",        std::string_view("1.2.3.4\0", 8),
      "1.2.3.256"};
  for (std::string_view text : invalid) EXPECT_FALSE(parseIPAddress(text)) << text;
}

TEST(IsLoopback, Takes127Slash8AndColonColon1) {
  const std::string_view loopback[] = {"127.0.0.1", "127.255.255.254", "::ffff:127.0.0.2", "::1"};
  for (std::string_view text : loopback) EXPECT_TRUE(isLoopback(*parseIPAddress(text))) << text;
  const std::string_view other[] = {"126.255.255.255", "128.0.0.1", "::2", "::127.0.0.1",
                                    "0.0.0.0"};
  for (std::string_view text : other) EXPECT_FALSE(isLoopback(*parseIPAddress(text))) << text;
}

TEST(SplitHostPort, ReadsHostPortAndBracketedIPv6) {
  struct Case {
    std::string_view Input;
    std::string_view Host;
    uint16_t Port;
  };
  // An empty host is accepted both before a colon and inside brackets.
  const Case cases[] = {
      {"example.cn", "example.cn", 0},
      {"example.cn:443", "example.cn", 443},
      {"[::1]", "::1", 0},
      {"[::1]:65535", "::1", 65535},
      {"2001:db8::1", "2001:db8::1", 0},  // unbracketed IPv6: no port
      {":80", "", 80},
      {"[]:1", "", 1},
  };
  for (const Case& c : cases) {
    std::optional<HostPortText> split = splitHostPort(c.Input);
    ASSERT_TRUE(split) << c.Input;
    EXPECT_EQ(split->Host, c.Host) << c.Input;
    EXPECT_EQ(split->Port, c.Port) << c.Input;
  }
  // Each bad text fails for one reason: an empty port, port 0, a port past 65535, a name as port,
  // an unclosed bracket, bytes after the bracket, an empty port after the bracket, or a signed
  // number.
  const std::string_view bad[] = {"a:",   "a:0",      "a:65536", "a:http",
                                  "[::1", "[::1]x:1", "[::1]:",  "a:+1"};
  for (std::string_view text : bad) EXPECT_FALSE(splitHostPort(text)) << text;
}

TEST(FormatIPAddress, GivesStandardTextAndIPv4Form) {
  auto v6 = parseIPAddress("2001:DB8::0001");
  ASSERT_TRUE(v6);
  EXPECT_EQ(formatIPAddress(*v6), "2001:db8::1");
  EXPECT_FALSE(ipv4Form(*v6));

  auto mapped = parseIPAddress("::ffff:198.18.0.1");
  ASSERT_TRUE(mapped);
  ASSERT_TRUE(ipv4Form(*mapped));
  EXPECT_EQ(formatIPv4(*ipv4Form(*mapped)), "198.18.0.1");

  auto v4 = parseIPAddress("10.0.0.5");
  ASSERT_TRUE(v4);
  EXPECT_EQ(formatIPAddress(*v4), "10.0.0.5");
}

TEST(FormatIPAddress, WritesIPv6InRFC5952Form) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:2", "::2"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // The IPv4-compatible form is plain IPv6 and stays hexadecimal.
      {"::c612:5", "::c612:5"},
      {"::198.18.0.5", "::c612:5"},
      {"::0.0.255.255", "::ffff"},
      {"64:ff9b::198.18.0.5", "64:ff9b::c612:5"},
      {"::ffff:0:c612:5", "::ffff:0:c612:5"},
      // Only an IPv4-mapped address ends in dotted decimal.
      {"::ffff:198.18.0.1", "::ffff:198.18.0.1"},
      {"::FFFF:c612:1", "::ffff:198.18.0.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
  };
  for (const Case& c : cases) {
    auto address = parseIPAddress(c.Input);
    ASSERT_TRUE(address) << c.Input;
    EXPECT_EQ(formatIPAddress(*address), c.Want) << c.Input;
  }
}

// Apart from the IPv4-compatible form, the C library writes the same text.
TEST(FormatIPAddress, AgreesWithTheCLibraryOutsideTheCompatibleForm) {
  // The fixed seed keeps the 5000 addresses the same on every run.
  std::mt19937 random(5952);
  for (int i = 0; i < 5000; ++i) {
    in6_addr address{};
    for (int group = 0; group < 8; ++group) {
      // Half the groups are zero and the rest are either small or full 16-bit values, so zero runs
      // of every length and short hex groups occur often.
      uint32_t value = random() % 2 == 0 ? 0 : random() % (random() % 2 == 0 ? 16 : 65536);
      address.s6_addr[2 * group] = static_cast<uint8_t>(value >> 8);
      address.s6_addr[2 * group + 1] = static_cast<uint8_t>(value);
    }
    // Addresses whose first twelve bytes are all zero are skipped, since the C library writes
    // those in the compatible dotted form and formatIPv6 does not.
    bool compatible = true;
    for (int b = 0; b < 12; ++b) compatible = compatible && address.s6_addr[b] == 0;
    if (compatible) continue;
    char buffer[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &address, buffer, sizeof buffer), nullptr);
    ASSERT_EQ(formatIPv6(address), buffer);
  }
}

}  // namespace
}  // namespace netcheck
