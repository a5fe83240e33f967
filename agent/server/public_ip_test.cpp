/*
 * Runs getPublicIPFrom against the local test server, whose paths choose a reply, a redirect chain
 * or a delay, and against unreachable hosts.
 */
#include "agent/server/public_ip.h"

#include <gtest/gtest.h>

#include "agent/server/https_test_support.h"

namespace netcheck {
namespace {

using namespace netcheck::testing;

TEST(GetPublicIP, TakesTheAddressOnlyFromA200ReplyWithinTheLimit) {
  HttpsLimits limits = publicIPLimits();
  // One second in all, so "/sleep/0.3/ok" still answers while "/sleep/3/ok" passes the limit.
  limits.Total = std::chrono::seconds(1);
  struct Case {
    std::string URL;
    std::string_view Want;
  };
  const Case cases[] = {
      {testURL(kGoodPort, "/ok"), "203.0.113.7"},
      {testURL(kGoodPort, "/redirect/2/301/ok"), "203.0.113.7"},
      {testURL(kGoodPort, "/reply/500/ip"), ""},
      {testURL(kGoodPort, "/reply/201/ip"), ""},
      {testURL(kGoodPort, "/redirect/1/302/reply/404/ip"), ""},  // the last answer counts
      {testURL(kGoodPort, "/reply/200/-"), ""},                  // empty body: no JSON
      {testURL(kGoodPort, "/reply/200/not-json"), ""},
      {testURL(kGoodPort, "/sleep/0.3/ok"), "203.0.113.7"},
      {testURL(kGoodPort, "/sleep/3/ok"), ""},  // beyond the limit
      {testURL(kDownPort), ""},
      {"https://nowhere.netcheck.test", ""},
  };
  // Every failure, whether a status other than 200, a bad body, a timeout, a refused connection or
  // an unresolved name, must come back as empty text.
  for (const Case& c : cases) EXPECT_EQ(getPublicIPFrom(c.URL, limits), c.Want) << c.URL;
}

}  // namespace
}  // namespace netcheck
