#include "collector/http/access.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(AccessTest, ClientAddressTrustsProxyHeadersOnlyFromLoopback) {
  struct Case {
    std::string_view Peer, RealIP, ForwardedFor;
    bool Trust;
    std::string_view Want;
  };
  const Case cases[] = {
      {"203.0.113.7", "", "", false, "203.0.113.7"},
      {"::ffff:203.0.113.7", "", "", false, "203.0.113.7"},
      {"127.0.0.1", "198.51.100.1", "", false, "127.0.0.1"},     // not asked to trust
      {"203.0.113.7", "198.51.100.1", "", true, "203.0.113.7"},  // not from loopback
      {"127.0.0.1", "198.51.100.1", "192.0.2.1", true, "198.51.100.1"},
      {"127.0.0.2", " 198.51.100.1 ", "", true, "198.51.100.1"},
      {"::1", "", "10.0.0.1, 192.0.2.9", true, "192.0.2.9"},  // last entry
      {"::ffff:127.0.0.1", "", "2001:db8::1", true, "2001:db8::1"},
      {"127.0.0.1", "junk<b>", "192.0.2.1,", true, "127.0.0.1"},  // neither valid
      {"127.0.0.1", "", "192.0.2.1, junk", true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientAddress(c.Peer, {c.RealIP, c.ForwardedFor}, c.Trust), c.Want)
        << c.Peer << " " << c.RealIP << " " << c.ForwardedFor;
  }
}

TEST(AccessTest, PasswordFileGivesItsFirstLine) {
  EXPECT_EQ(parsePasswordFile("s3cret\n"), "s3cret");
  EXPECT_EQ(parsePasswordFile("s3cret\r\nignored\n"), "s3cret");
  EXPECT_EQ(parsePasswordFile(" with spaces "), " with spaces ");
  EXPECT_EQ(parsePasswordFile(""), std::nullopt);
  EXPECT_EQ(parsePasswordFile("\nlater"), std::nullopt);
}

TEST(AccessTest, Base64Decode) {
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
  for (const Case& c : cases) EXPECT_EQ(isAdmin(c.Header, "s3cret"), c.Want) << c.Header;
}

}  // namespace
}  // namespace netcheck::collector
