/*
 * Table tests for the address and login helpers: which address clientAddress reports for various
 * peers, headers and trusted lists; how proxy lists and address groups are canonicalised; how a
 * password file is read; base64 decoding; and the admin check.
 */
#include "collector/http/access.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(AccessTest, ClientAddressTrustsProxyHeadersOnlyFromTrustedProxies) {
  // Three trust lists: the loopback pair, no proxies at all, and a single other proxy.
  const std::vector<std::string> loopback = {"127.0.0.1", "::1"};
  const std::vector<std::string> none;
  const std::vector<std::string> other = {"10.0.0.5"};
  struct Case {
    std::string_view Peer, RealIP, ForwardedFor;
    const std::vector<std::string>& Trusted;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"203.0.113.7", "", "", none, "203.0.113.7"},
      {"::ffff:203.0.113.7", "", "", none, "203.0.113.7"},
      {"127.0.0.1", "198.51.100.1", "", none, "127.0.0.1"},            // not asked to trust
      {"203.0.113.7", "198.51.100.1", "", loopback, "203.0.113.7"},    // a direct client
      {"127.0.0.2", "198.51.100.1", "", loopback, "127.0.0.2"},        // loopback, not listed
      {"127.0.0.1", "198.51.100.1", "", other, "127.0.0.1"},           // another proxy's list
      {"10.0.0.5", "198.51.100.1", "", other, "198.51.100.1"},
      {"127.0.0.1", "198.51.100.1", "192.0.2.1", loopback, "198.51.100.1"},
      {"127.0.0.1", " 198.51.100.1 ", "", loopback, "198.51.100.1"},
      {"::1", "", "10.0.0.1, 192.0.2.9", loopback, "192.0.2.9"},     // last entry
      {"::ffff:127.0.0.1", "", "2001:db8::1", loopback, "2001:db8::1"},
      {"127.0.0.1", "junk<b>", "192.0.2.1,", loopback, "127.0.0.1"},  // neither valid
      {"127.0.0.1", "", "192.0.2.1, junk", loopback, "127.0.0.1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(clientAddress(c.Peer, {c.RealIP, c.ForwardedFor}, c.Trusted), c.Want)
        << c.Peer << " " << c.RealIP << " " << c.ForwardedFor;
  }
}

TEST(AccessTest, ProxyListsAndAddressGroups) {
  // The default list parses to the loopback pair, and entries are trimmed and folded as
  // clientAddress folds a peer.
  EXPECT_EQ(parseProxyList(kDefaultTrustedProxies), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(parseProxyList(" 10.0.0.5 ,::FFFF:10.0.0.6"),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // An empty text, a trailing comma, a host name and a network are all refused.
  for (std::string_view bad : {"", "10.0.0.5,", "localhost", "10.0.0.0/8"}) {
    EXPECT_EQ(parseProxyList(bad), std::nullopt) << bad;
  }
  struct Case {
    std::string_view Input, Want;
  };
  // IPv4 and mapped addresses group as themselves, IPv6 addresses by their /64, and text that is
  // no address stays as it is.
  const Case groups[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : groups) EXPECT_EQ(addressGroup(c.Input), c.Want) << c.Input;
}

TEST(AccessTest, PasswordFileGivesItsFirstLine) {
  // Only the first line counts, with its line end removed and surrounding spaces kept; an empty
  // first line gives no password even when later lines hold text.
  EXPECT_EQ(parsePasswordFile("s3cret\n"), "s3cret");
  EXPECT_EQ(parsePasswordFile("s3cret\r\nignored\n"), "s3cret");
  EXPECT_EQ(parsePasswordFile(" with spaces "), " with spaces ");
  EXPECT_EQ(parsePasswordFile(""), std::nullopt);
  EXPECT_EQ(parsePasswordFile("\nlater"), std::nullopt);
}

TEST(AccessTest, Base64Decode) {
  // Padded and unpadded input decode alike, multibyte UTF-8 passes through, and one character
  // outside the alphabet refuses the whole text.
  EXPECT_EQ(base64Decode("YWRtaW46czNjcmV0"), "admin:s3cret");
  EXPECT_EQ(base64Decode("YQ=="), "a");
  EXPECT_EQ(base64Decode("YQ"), "a");
  EXPECT_EQ(base64Decode("5YyX"), "北");
  EXPECT_EQ(base64Decode("YW*u"), std::nullopt);
}

TEST(AccessTest, IsAdminNeedsUserAndPassword) {
  struct Case {
    std::string_view Header;
    bool Want;
  };
  // A match needs the user, the whole password and the Basic scheme in any letter case; a longer
  // password, another user, an empty password or another scheme all fail.
  const Case cases[] = {
      {"Basic YWRtaW46czNjcmV0", true},  // admin:s3cret
      {"basic   YWRtaW46czNjcmV0 ", true},
      {"Basic YWRtaW46czNjcmV1", false},      // admin:s3creu
      {"Basic YWRtaW46czNjcmV0eA==", false},  // admin:s3cretx
      {"Basic cm9vdDpzM2NyZXQ=", false},      // root:s3cret
      {"Basic YWRtaW46", false},              // admin:
      {"Bearer YWRtaW46czNjcmV0", false},
      {"Basic !!!", false},
      {"", false},
  };
  // Every case is checked against the same password.
  for (const Case& c : cases) EXPECT_EQ(isAdmin(c.Header, "s3cret"), c.Want) << c.Header;
}

}  // namespace
}  // namespace netcheck::collector
