/*
 * Feeds orderDestinations pairs parsed from text, each case named after the selection rule it
 * isolates, and compares the result as formatted address text.
 */
#include "agent/probe/address_order.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {
namespace {

struct Pair {
  std::string_view Destination;
  std::string_view Source;  // empty: no route
};

// Because the sort is stable, Want equals Input in every case where no rule separates the
// destinations.
struct Case {
  std::string_view Rule;
  std::vector<Pair> Input;
  std::vector<std::string_view> Want;
};

TEST(OrderDestinations, AppliesTheRulesInTurn) {
  const Case cases[] = {
      {"1: unusable last",
       {{"2001:db8::1", ""}, {"198.51.100.1", "192.0.2.10"}, {"203.0.113.1", ""}},
       {"198.51.100.1", "2001:db8::1", "203.0.113.1"}},
      {"2: matching scope (link-local source for a global IPv4 destination)",
       {{"198.51.100.121", "169.254.13.78"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       {"2001:db8:1::1", "198.51.100.121"}},
      {"2: matching scope (link-local source for a global IPv6 destination)",
       {{"2001:db8:1::1", "fe80::1"}, {"198.51.100.121", "198.51.100.117"}},
       {"198.51.100.121", "2001:db8:1::1"}},
      {"5: matching label beats precedence",
       {{"2001:db8::1", "2002:c633:6401::2"}, {"2002:c633:6401::1", "2002:c633:6401::2"}},
       {"2002:c633:6401::1", "2001:db8::1"}},
      {"6: IPv6 precedence over IPv4",
       {{"10.1.2.3", "10.1.2.4"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       {"2001:db8:1::1", "10.1.2.3"}},
      {"6: loopback ::1 first", {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}, {"::1", "127.0.0.1"}},
      {"6: IPv4-mapped counts as IPv4",
       {{"::ffff:198.51.100.7", "::ffff:192.0.2.10"}, {"2001:db8::7", "2001:db8::2"}},
       {"2001:db8::7", "::ffff:198.51.100.7"}},
      {"8: smaller scope",
       {{"2001:db8:1::1", "2001:db8:1::2"}, {"fe80::1", "fe80::2"}},
       {"fe80::1", "2001:db8:1::1"}},
      {"9: longest matching prefix between IPv6 destinations",
       {{"2001:db8:2::1", "2001:db8:1::2"}, {"2001:db8:1::1", "2001:db8:1::2"}},
       {"2001:db8:1::1", "2001:db8:2::1"}},
      {"9: counts no further than the first 64 bits",
       {{"2001:db8:1:1:8000::1", "2001:db8:1:1::2"}, {"2001:db8:1:1::1", "2001:db8:1:1::2"}},
       {"2001:db8:1:1:8000::1", "2001:db8:1:1::1"}},
      {"9: not between IPv4 destinations",
       {{"203.0.113.1", "198.51.100.2"}, {"198.51.100.1", "198.51.100.2"}},
       {"203.0.113.1", "198.51.100.1"}},
      {"10: equal ones keep their order",
       {{"218.0.0.189", "192.0.2.10"},
        {"221.0.0.130", "192.0.2.10"},
        {"112.0.0.139", "192.0.2.10"}},
       {"218.0.0.189", "221.0.0.130", "112.0.0.139"}},
      // 2001::/32 has precedence 5, 64:ff9b::c612:5 (in ::/0) 40: rule 6
      // would swap them, but no rule after 1 orders unusable destinations.
      {"1: unusable ones keep their order",
       {{"2001::1", ""}, {"64:ff9b::c612:5", ""}, {"221.0.0.130", ""}},
       {"2001::1", "64:ff9b::c612:5", "221.0.0.130"}},
  };
  for (const Case& c : cases) {
    std::vector<DestinationCandidate> candidates;
    for (const Pair& pair : c.Input) {
      // Every pair starts without a source; only a non-empty Source text sets one, which makes
      // that destination usable under rule 1.
      DestinationCandidate candidate{*parseIPAddress(pair.Destination), std::nullopt};
      if (!pair.Source.empty()) candidate.Source = *parseIPAddress(pair.Source);
      candidates.push_back(candidate);
    }
    std::vector<std::string> got;
    // Formatting back to text lets each Want be written as plain addresses; an IPv4-mapped address
    // keeps its ::ffff: form.
    for (const IPAddress& address : orderDestinations(candidates)) {
      got.push_back(formatIPAddress(address));
    }
    std::vector<std::string> want(c.Want.begin(), c.Want.end());
    // The rule name marks which case failed, since all cases run in one test.
    EXPECT_EQ(got, want) << "rule " << c.Rule;
  }
}

}  // namespace
}  // namespace netcheck
