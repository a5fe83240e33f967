#include "agent/survey/resolv_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {
namespace {

TEST(ParseNameservers, TakesOnlyExactNameserverLinesWithValidAddresses) {
  struct Case {
    std::string_view Text;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      // Repeats kept in file order; spaces before the word and the address do no harm.
      {"nameserver 114.114.114.114\n"
       "  nameserver  8.8.8.8\n"
       "nameserver 114.114.114.114\n",
       {"114.114.114.114", "8.8.8.8", "114.114.114.114"}},
      {"# nameserver 1.1.1.1\n", {}},
      {"nameserver\t1.1.1.1\n", {}},
      {"Nameserver 1.1.1.1\n", {}},
      {"nameserver 1.1.1.1 # office\n", {}},
      {"nameserver 1.1.1.1;\n", {}},
      {"nameserver fe80::1%eth0\n", {}},
      {"nameserver 010.0.0.1\n", {}},
      {"nameserver 1.1.1\n", {}},
      {"nameserver \n", {}},
      {"nameserver 1.1.1.1\r\nnameserver 2.2.2.2\r\n", {"1.1.1.1", "2.2.2.2"}},
      // Kept as written, not re-formatted.
      {"nameserver 2001:DB8::0001\n", {"2001:DB8::0001"}},
      // Nameservers are not filtered for loopback.
      {"nameserver 127.0.0.53\n", {"127.0.0.53"}},
      {"nameserver ::1\n", {"::1"}},
      {"nameserver ::ffff:1.2.3.4\n", {"::ffff:1.2.3.4"}},
      // The last line needs no line end; a tab after the address is trimmed.
      {"search example.org\noptions ndots:2\nnameserver 9.9.9.9\t", {"9.9.9.9"}},
      // Unicode white space (ideographic space) around the line is trimmed too.
      {"\xE3\x80\x80nameserver 9.9.9.9\xE3\x80\x80\n", {"9.9.9.9"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNameservers(c.Text), c.Want) << c.Text;
  }
}

TEST(ParseNameservers, SkipsBadLinesAndKeepsTheRest) {
  std::string text("nameserver 1.1.1.1\n");
  text += std::string("nameserver 2.2.2.2\0junk\n", 24);
  text += "\xff\xfe garbage\n";
  text += "nameserver 3.3.3.3\n";
  EXPECT_EQ(parseNameservers(text), (std::vector<std::string>{"1.1.1.1", "3.3.3.3"}));
}

}  // namespace
}  // namespace netcheck
