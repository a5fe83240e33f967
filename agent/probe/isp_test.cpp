#include "agent/probe/isp.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(GetIPISP, Table) {
  struct Case {
    std::string_view IPStr;
    std::string_view Want;
  };
  const Case cases[] = {
      // 198.18.0.0/15, also in its IPv4-mapped form.
      {"198.18.0.1", "移动"},
      {"198.19.255.255", "移动"},
      {"198.18.0.0", "移动"},
      {"198.17.255.255", "未知"},
      {"198.20.0.0", "未知"},
      {"::ffff:198.18.0.1", "移动"},
      {"::ffff:198.20.0.1", "未知"},
      {"::198.18.0.1", "未知"},  // IPv4-compatible, a pure IPv6 address
      {"198.018.0.1", "未知"},   // not an address text
      // The hexadecimal forms, case-sensitive, anywhere in the text.
      {"64:ff9b::c612:1", "移动"},
      {"64:ff9b::c613:ffff", "移动"},
      {"64:ff9b::C612:1", "未知"},
      {"64:ff9b::c614:1", "未知"},
      {"not an address c613", "移动"},
      {"not an address", "未知"},
      {"", "未知"},
      // The table, byte for byte.
      {"112.0.0.139", "移动"},
      {"218.0.0.189", "电信"},
      {"221.0.0.130", "联通"},
      {"166.111.0.61", "教育网"},
      {"112.0.0.13", "未知"},
      {"112.0.0.1390", "未知"},
      {" 112.0.0.139", "未知"},
      {"::ffff:112.0.0.139", "未知"},
  };
  for (const Case& c : cases) EXPECT_EQ(getIPISP(c.IPStr), c.Want) << c.IPStr;
}

}  // namespace
}  // namespace netcheck
