/*
 * Tests which texts parseIPAddress accepts. It also checks that formatting gives lower-case IPv6
 * text and that only an IPv4-mapped IPv6 address has an IPv4 form.
 */
#include "agent/common/address.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ParseIPAddress, AcceptsOnlyCompleteAddressTexts) {
  const std::string_view valid[] = {"0.0.0.0", "114.114.114.114", "::1", "2001:DB8::0001",
                                    "::ffff:1.2.3.4", "64:ff9b::c612:5"};
  for (std::string_view text : valid) EXPECT_TRUE(parseIPAddress(text)) << text;
  // Rejected here are padding, a zone suffix, leading zeros in an octet, a NUL inside the view and
  // an octet above 255.
  const std::string_view invalid[] = {"", "1.2.3", "01.2.3.4", "198.018.0.1", "1.2.3.4 ",
                                      " 1.2.3.4", "fe80::1%eth0", "1.2.3.4#x", "host",
                                      std::string_view("1.2.3.4\0", 8), "1.2.3.256"};
  for (std::string_view text : invalid) EXPECT_FALSE(parseIPAddress(text)) << text;
}

TEST(FormatIPAddress, GivesStandardTextAndIPv4Form) {
  auto v6 = parseIPAddress("2001:DB8::0001");
  ASSERT_TRUE(v6);
  // inet_ntop lowers the hex digits and drops leading zeros, so 0001 becomes 1.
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

}  // namespace
}  // namespace netcheck
