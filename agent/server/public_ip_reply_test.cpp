#include "agent/server/public_ip_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace netcheck {
namespace {

using namespace std::string_view_literals;

TEST(DecodePublicIPReply, Decodes) {
  struct Case {
    std::string_view Body;
    std::string_view Want;
  };
  const Case cases[] = {
      {R"({"ip":"203.0.113.7"})", "203.0.113.7"},
      // Other members of any type are ignored, before and after.
      {R"({"country":"CN","ip":"203.0.113.7","port":443,"tags":[1,{"ip":5}],"x":null,"y":true})",
       "203.0.113.7"},
      {" \n\t{ \"ip\" : \"203.0.113.7\" } ", "203.0.113.7"},
      // The key's letter case does not matter; an escaped key counts too.
      {R"({"IP":"203.0.113.7"})", "203.0.113.7"},
      {R"({"Ip":"203.0.113.7"})", "203.0.113.7"},
      {R"({"iP":"203.0.113.7"})", "203.0.113.7"},
      {R"({"\u0069p":"203.0.113.7"})", "203.0.113.7"},
      // Several matches: the last one counts, null included.
      {R"({"ip":"192.0.2.1","IP":"203.0.113.7"})", "203.0.113.7"},
      {R"({"ip":"192.0.2.1","x":{"ip":"198.51.100.1"},"Ip":"203.0.113.7"})", "203.0.113.7"},
      {R"({"ip":"192.0.2.1","ip":null})", ""},
      {R"({"ip":null,"ip":"203.0.113.7"})", "203.0.113.7"},
      // No top-level "ip" member: empty text. Keys that only resemble it do not match.
      {"{}", ""},
      {R"({"ip":null})", ""},
      {R"({"ips":"192.0.2.1","i":"192.0.2.2","ip ":"192.0.2.3"})", ""},
      {R"({"data":{"ip":"192.0.2.1"},"list":[{"ip":"192.0.2.2"}]})", ""},
      {"null", ""},
      // Data after the first value is ignored, whatever it holds.
      {R"({"ip":"203.0.113.7"}garbage{)", "203.0.113.7"},
      {R"({"ip":"203.0.113.7"} {"ip":"192.0.2.1"})", "203.0.113.7"},
      {"null[", ""},
      // Numbers in other members count whatever their size.
      {R"({"a":1e999,"ip":"1.2.3.4"})", "1.2.3.4"},
      {R"({"a":-1E+400,"b":[123456789012345678901234567890e300],"ip":"1.2.3.4","c":0.5e-999})",
       "1.2.3.4"},
      {R"({"a":"1e999","ip":"1e999 \"2\""})", "1e999 \"2\""},
      // The value comes back unchanged, address or not, escapes decoded.
      {R"({"ip":" not an address "})", " not an address "},
      {R"({"ip":""})", ""},
      {R"({"ip":"\u5730\u5740\n"})", "地址\n"},
  };
  for (const Case& c : cases) {
    const auto got = decodePublicIPReply(c.Body);
    ASSERT_TRUE(got.has_value()) << c.Body;
    EXPECT_EQ(*got, c.Want) << c.Body;
  }
}

TEST(DecodePublicIPReply, RejectsBodiesThatDoNotDecode) {
  const std::string_view bodies[] = {
      // The matching member holds neither a string nor null, wherever it stands.
      R"({"ip":203})",
      R"({"ip":1.5})",
      R"({"ip":true})",
      R"({"ip":["203.0.113.7"]})",
      R"({"ip":{"v4":"203.0.113.7"}})",
      R"({"IP":5,"ip":"203.0.113.7"})",
      R"({"ip":"203.0.113.7","Ip":false})",
      R"({"ip":1e999})",
      // Numbers that are no JSON numbers.
      R"({"a":01,"ip":"203.0.113.7"})",
      R"({"a":1.,"ip":"203.0.113.7"})",
      R"({"a":-,"ip":"203.0.113.7"})",
      R"({"a":1e5e5,"ip":"203.0.113.7"})",
      R"({"a":+1,"ip":"203.0.113.7"})",
      R"({"a":.5,"ip":"203.0.113.7"})",
      "1e999",
      // A top-level value that is neither an object nor null.
      R"(["203.0.113.7"])",
      R"("203.0.113.7")",
      "42",
      "true",
      // Not JSON, cut JSON, or nothing at all.
      "",
      " \r\n",
      "<html>502 Bad Gateway</html>",
      R"({"ip":"203.0.113.7")",
      R"({"ip":"203.0.113.7",})",
      R"({'ip':'203.0.113.7'})",
      "nul",
      "{\"ip\":\"203.0.113.7\x01\"}",
      "\0{}"sv,
  };
  for (std::string_view body : bodies) {
    EXPECT_EQ(decodePublicIPReply(body), std::nullopt) << testing::PrintToString(std::string(body));
  }
}

}  // namespace
}  // namespace netcheck
