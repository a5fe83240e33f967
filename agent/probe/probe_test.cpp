/*
 * Unit tests of formatProbeResult on LookupResults built by hand, with no resolver or network
 * involved. An address with an IPv4 form wins wherever it sits in the list, and an IPv4-mapped
 * address prints in dotted form. 64:ff9b:: and IPv4-compatible addresses stay IPv6 text. A list
 * with no IPv4 form keeps every address in its given order, an empty list gives an empty string,
 * and an error gets the failure prefix.
 */
#include "agent/probe/probe.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

TEST(FormatProbeResult, IPv4FormsFirstElseEveryAddress) {
  struct Case {
    std::vector<std::string_view> Addresses;
    std::string_view Want;
  };
  const Case cases[] = {
      {{"112.0.0.139", "2001:db8::1"}, "112.0.0.139 (移动)"},
      {{"2001:db8::1", "112.0.0.139"}, "112.0.0.139 (移动)"},
      {{"218.0.0.189", "221.0.0.130"}, "218.0.0.189 (电信), 221.0.0.130 (联通)"},
      {{"2001:db8::1", "::ffff:166.111.0.61"}, "166.111.0.61 (教育网)"},
      {{"198.18.3.4"}, "198.18.3.4 (移动)"},
      {{"64:ff9b::c612:5"}, "64:ff9b::c612:5 (移动)"},
      {{"::c612:5"}, "::c612:5 (移动)"},  // IPv4-compatible: IPv6 text, not ::198.18.0.5
      {{"2001:db8::1", "64:ff9b::c612:5"}, "2001:db8::1 (未知), 64:ff9b::c612:5 (移动)"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    LookupResult result;
    for (std::string_view text : c.Addresses) result.Addresses.push_back(*parseIPAddress(text));
    EXPECT_EQ(formatProbeResult(result), c.Want) << c.Want;
  }
}

TEST(FormatProbeResult, FailureCarriesTheErrorText) {
  LookupResult result;
  result.Error = "lookup probe.test on 192.0.2.1:53: no such host";
  EXPECT_EQ(formatProbeResult(result), "解析失败: lookup probe.test on 192.0.2.1:53: no such host");
}

}  // namespace
}  // namespace netcheck
