/*
 * Checks prefix parsing, formatting, containment and range splitting against tables of texts,
 * comparing formatted output so that failures read as addresses. texts formats a list of prefixes,
 * and must parses a prefix that a case expects to be valid.
 */
#include "carrier/prefix.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

std::vector<std::string> texts(const std::vector<Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const Prefix& prefix : prefixes) out.push_back(formatPrefix(prefix));
  return out;
}

// A failed parse is reported through EXPECT_TRUE and the test goes on with a default Prefix, which
// is the IPv4 /0.
Prefix must(std::string_view text) {
  auto prefix = parsePrefix(text);
  EXPECT_TRUE(prefix) << text;
  return prefix.value_or(Prefix{});
}

TEST(Prefix, ParsesAndFormats) {
  struct Case {
    std::string_view Text;
    std::string_view Want;
  };
  // Valid texts and their canonical output: a bare address gains the full length, and IPv6 text
  // comes back lower-case and compressed.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},         {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.1", "192.0.2.1/32"},        {"2001:da8::/32", "2001:da8::/32"},
      {"2001:DA8:0::/32", "2001:da8::/32"}, {"::/0", "::/0"},
      {"2001:db8::1", "2001:db8::1/128"},   {"255.255.255.255/32", "255.255.255.255/32"},
  };
  for (const Case& c : cases) {
    auto prefix = parsePrefix(c.Text);
    ASSERT_TRUE(prefix) << c.Text;
    EXPECT_EQ(formatPrefix(*prefix), c.Want) << c.Text;
  }
  // Texts to refuse: host bits set, lengths past the family width, empty, signed or trailing-junk
  // lengths, an address with a leading zero, a trailing space and texts that hold no address.
  const std::string_view bad[] = {
      "10.0.0.1/8",  // host bits set
      "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/08x", "2001:db8::/129", "010.0.0.0/8",
      "example",     "",          "/8",          "10.0.0.0/8 ",  "2001:db8::1/64",
  };
  for (std::string_view text : bad) EXPECT_FALSE(parsePrefix(text)) << text;
}

TEST(Prefix, Contains) {
  Prefix net = must("202.112.0.0/16");
  auto inside = addressNumber(*parseIPAddress("202.112.255.255"));
  auto outside = addressNumber(*parseIPAddress("202.113.0.0"));
  // The mapped address counts as IPv4 and so falls inside the IPv4 network.
  auto mapped = addressNumber(*parseIPAddress("::ffff:202.112.0.36"));
  auto v6 = addressNumber(*parseIPAddress("::cae0:24"));  // the same bits, but IPv6
  EXPECT_TRUE(contains(net, inside));
  EXPECT_FALSE(contains(net, outside));
  EXPECT_TRUE(contains(net, mapped));
  // The same value in the IPv6 family is outside, because contains compares families first.
  EXPECT_FALSE(contains(net, v6));
  EXPECT_TRUE(contains(must("::/0"), v6));
  EXPECT_TRUE(contains(must("0.0.0.0/0"), outside));
}

TEST(Prefix, RangeToFewestPrefixes) {
  struct Case {
    std::string_view First, Last;
    std::vector<std::string> Want;
  };
  // The second case breaks an unaligned range into single hosts and /31 blocks, the whole-space
  // cases exercise the 128-bit mask and the stop at the top address, and the last case is a range
  // that is exactly one /47.
  const Case cases[] = {
      {"10.0.0.0", "10.0.0.255", {"10.0.0.0/24"}},
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.255", "255.255.255.255", {"255.255.255.255/32"}},
      {"10.0.0.0", "10.0.2.255", {"10.0.0.0/23", "10.0.2.0/24"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"2001:db8::", "2001:db8:1:ffff:ffff:ffff:ffff:ffff", {"2001:db8::/47"}},
  };
  for (const Case& c : cases) {
    auto first = addressNumber(*parseIPAddress(c.First));
    auto last = addressNumber(*parseIPAddress(c.Last));
    EXPECT_EQ(texts(prefixesOfRange(first.Family, first.Value, last.Value)), c.Want) << c.First;
  }
}

}  // namespace
}  // namespace netcheck
