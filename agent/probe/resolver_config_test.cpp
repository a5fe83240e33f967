/*
 * Table-driven tests of the text parsers behind the resolver configuration: resolv.conf, the
 * nsswitch hosts line, hosts-file lookup and the ordering of candidate names. Each test runs one
 * function over an array of cases and compares whole results, streaming the input with each
 * expectation so a failure names its case. No file is read; only the functions that take text are
 * exercised. hostPorts and texts turn results into strings so that vectors compare directly and
 * print readably.
 */
#include "agent/probe/resolver_config.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Names = std::vector<std::string>;

// The nameservers' HostPort texts in config order, so the defaults, the three-server cap and
// address formatting are all checked against plain strings.
std::vector<std::string> hostPorts(const ResolverConfig& config) {
  std::vector<std::string> out;
  for (const Nameserver& server : config.Nameservers) out.push_back(server.HostPort);
  return out;
}

// Formats each address in lookup order, so both which lines matched and their file order are
// compared.
std::vector<std::string> texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> out;
  for (const IPAddress& address : addresses) out.push_back(formatIPAddress(address));
  return out;
}

TEST(ParseResolverConfig, NameserversAndSearchList) {
  struct Case {
    std::string_view Text;
    std::string_view HostName;
    Names Nameservers;
    Names Search;
  };
  // Worked cases: hostName "box.school.example." gives search "school.example", the part after the
  // first dot without its final dot, while "box" and "box." give none; the fourth nameserver is
  // dropped; "2001:DB8::53" comes back lowercased in brackets; leading zeros, ports, names, a zone
  // on IPv4, an empty zone and a capitalised keyword all make the line skipped.
  const Case cases[] = {
      {"", "", {"127.0.0.1:53", "[::1]:53"}, {}},
      {"", "box.school.example.", {"127.0.0.1:53", "[::1]:53"}, {"school.example"}},
      {"", "box", {"127.0.0.1:53", "[::1]:53"}, {}},
      {"", "box.", {"127.0.0.1:53", "[::1]:53"}, {}},
      {"nameserver 10.0.0.1\n"
       "nameserver 2001:DB8::53\n"
       "nameserver 10.0.0.3\n"
       "nameserver 10.0.0.4\n",
       "",
       {"10.0.0.1:53", "[2001:db8::53]:53", "10.0.0.3:53"},
       {}},
      // Comment lines, trailing comments, malformed lines skipped.
      {"# nameserver 10.9.9.9\n"
       "; nameserver 10.9.9.8\n"
       "  nameserver\t10.0.0.1 # office\n"
       "nameserver 10.0.0.2;lab\n"
       "nameserver\n"
       "nameserver 010.0.0.9\n"
       "nameserver 10.0.0.9:53\n"
       "nameserver host.example\n"
       "nameserver 1.2.3.4%eth0\n"
       "nameserver fe80::1%\n"
       "nameserver fe80::1%eth0\r\n"
       "Nameserver 10.0.0.7\n",
       "",
       {"10.0.0.1:53", "10.0.0.2:53", "[fe80::1%eth0]:53"},
       {}},
      // The last search or domain line wins; final dots go; "." is no suffix.
      {"search a.example. b.example\ndomain c.example d.example\n",
       "h.x.example",
       {"127.0.0.1:53", "[::1]:53"},
       {"c.example"}},
      {"domain c.example\nsearch a.example. b.example\n",
       "",
       {"127.0.0.1:53", "[::1]:53"},
       {"a.example", "b.example"}},
      {"search .\n", "h.x.example", {"127.0.0.1:53", "[::1]:53"}, {}},
      {"search\n", "h.x.example", {"127.0.0.1:53", "[::1]:53"}, {"x.example"}},
      {"search a.example # more.example\n", "", {"127.0.0.1:53", "[::1]:53"}, {"a.example"}},
  };
  for (const Case& c : cases) {
    // Search is checked even where only nameservers vary, because a hostName with a dot can fill
    // it.
    ResolverConfig config = parseResolverConfig(c.Text, c.HostName);
    EXPECT_EQ(hostPorts(config), c.Nameservers) << c.Text;
    EXPECT_EQ(config.Search, c.Search) << c.Text << " / " << c.HostName;
  }
}

TEST(ParseResolverConfig, KeepsTheZoneOfALinkLocalServer) {
  // The zone is kept in Zone and HostPort but not in Address, which formats as the bare "fe80::1".
  ResolverConfig config = parseResolverConfig("nameserver fe80::1%eth0\n", "");
  ASSERT_EQ(config.Nameservers.size(), 1u);
  EXPECT_EQ(config.Nameservers[0].Zone, "eth0");
  EXPECT_EQ(formatIPAddress(config.Nameservers[0].Address), "fe80::1");
  ResolverConfig plain = parseResolverConfig("nameserver 10.0.0.1\n", "");
  ASSERT_EQ(plain.Nameservers.size(), 1u);
  EXPECT_EQ(plain.Nameservers[0].Zone, "");
  // A plain IPv4 server gets an empty Zone and the IPv4 family.
  EXPECT_EQ(plain.Nameservers[0].Address.Family, AF_INET);
}

TEST(ParseResolverConfig, Options) {
  struct Case {
    std::string_view Text;
    int Ndots, Timeout, Attempts;
    bool Rotate, TCP, Single;
  };
  // Clamping worked through: ndots:16, timeout:31 and attempts:6 become 15, 30 and 5, and digit
  // runs too long for an int clamp to the maximum too. "+2" and "-1" are not numbers, so ndots
  // falls to its minimum 0 even after an earlier ndots:2. The last value wins across options
  // lines, option names are case-sensitive ("Rotate", "NDOTS" are ignored), "#" cuts the line, and
  // single-request-reopen also sets SingleRequest.
  const Case cases[] = {
      {"", 1, 5, 2, false, false, false},
      {"options ndots:3 timeout:2 attempts:4\n", 3, 2, 4, false, false, false},
      {"options ndots:0 timeout:0 attempts:0\n", 0, 1, 1, false, false, false},
      {"options ndots:16 timeout:31 attempts:6\n", 15, 30, 5, false, false, false},
      {"options ndots:99999999999999999999 timeout:99999999999 attempts:3000000000\n", 15, 30, 5,
       false, false, false},
      // A value is read from its leading digits; missing, not a number or
      // below the minimum, it is the minimum.
      {"options ndots:3x timeout:2s attempts:4.5\n", 3, 2, 4, false, false, false},
      {"options ndots:2 ndots:\n", 0, 5, 2, false, false, false},
      {"options ndots:2 ndots:-1\n", 0, 5, 2, false, false, false},
      {"options ndots:2 ndots:+2\n", 0, 5, 2, false, false, false},
      {"options ndots:2 ndots:-99999999999999999999\n", 0, 5, 2, false, false, false},
      {"options timeout:x attempts:x\n", 1, 1, 1, false, false, false},
      {"options timeout: attempts:\n", 1, 1, 1, false, false, false},
      {"options timeout:-3 attempts:0\n", 1, 1, 1, false, false, false},
      {"options attempts:1.5\n", 1, 5, 1, false, false, false},
      {"options rotate\noptions use-vc\n", 1, 5, 2, true, true, false},
      {"options usevc\n", 1, 5, 2, false, true, false},
      {"options tcp single-request\n", 1, 5, 2, false, true, true},
      {"options single-request-reopen\n", 1, 5, 2, false, false, true},
      {"options edns0 trust-ad inet6 ndots:2 # timeout:9\n", 2, 5, 2, false, false, false},
      {"options ndots:4\noptions ndots:2\n", 2, 5, 2, false, false, false},
      {"options Rotate NDOTS:4\n", 1, 5, 2, false, false, false},
  };
  for (const Case& c : cases) {
    ResolverConfig config = parseResolverConfig(c.Text, "");
    // Each field is checked separately so a failure names the field.
    EXPECT_EQ(config.Ndots, c.Ndots) << c.Text;
    EXPECT_EQ(config.TimeoutSeconds, c.Timeout) << c.Text;
    EXPECT_EQ(config.Attempts, c.Attempts) << c.Text;
    EXPECT_EQ(config.Rotate, c.Rotate) << c.Text;
    EXPECT_EQ(config.UseTCP, c.TCP) << c.Text;
    EXPECT_EQ(config.SingleRequest, c.Single) << c.Text;
  }
}

TEST(ParseHostsOrder, Table) {
  using enum HostSource;
  struct Case {
    std::string_view Text;
    std::vector<HostSource> Want;
  };
  // Cases: with dns absent the first other source stands for it ("resolve ... files" gives dns,
  // files), while mdns4_minimal and myhostname are dropped when dns is present. Duplicates
  // collapse, brackets may touch the names, the colon is optional, and "Hosts:" or "hostsfoo:" do
  // not count. The last hosts line wins unless it is empty.
  const Case cases[] = {
      {"", {kFiles, kDNS}},
      {"passwd: files\n", {kFiles, kDNS}},
      {"hosts: files dns\n", {kFiles, kDNS}},
      {"hosts: dns files\n", {kDNS, kFiles}},
      {"hosts: files\n", {kFiles}},
      {"hosts: dns\n", {kDNS}},
      {"hosts:\tfiles mdns4_minimal [NOTFOUND=return] dns myhostname\n", {kFiles, kDNS}},
      {"hosts: files [ NOTFOUND = return ] dns\n", {kFiles, kDNS}},
      {"hosts: files[SUCCESS=return]dns\n", {kFiles, kDNS}},
      {"hosts: resolve [!UNAVAIL=return] files myhostname\n", {kDNS, kFiles}},
      {"hosts: files resolve myhostname\n", {kFiles, kDNS}},
      {"hosts: files files dns dns\n", {kFiles, kDNS}},
      {"  hosts : dns  files # a comment\n", {kDNS, kFiles}},
      {"hosts dns\n", {kDNS}},
      {"#hosts: dns\n", {kFiles, kDNS}},
      {"hosts: files # dns\n", {kFiles}},
      {"Hosts: dns\n", {kFiles, kDNS}},
      {"hostsfoo: dns\n", {kFiles, kDNS}},
      {"hosts: dns\nhosts: files\n", {kFiles}},
      {"hosts: dns\nhosts:\n", {kDNS}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHostsOrder(c.Text), c.Want) << c.Text;
}

TEST(LookupHostsText, Table) {
  const std::string_view hosts =
      "127.0.0.1\tlocalhost\n"
      "::1 localhost ip6-localhost  # loopback\n"
      "# 10.0.0.9 printer.school.example\n"
      "10.0.0.5 Printer.School.Example. printer\n"
      "10.0.0.6 other printer\n"
      "999.0.0.1 printer\n"
      "010.0.0.7 printer\n"
      "10.0.0.8\n"
      "10.0.0.10 #printer\n"
      "2001:db8::5 printer.school.example\r\n";
  struct Case {
    std::string_view Name;
    Names Want;
  };
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"LOCALHOST.", {"127.0.0.1", "::1"}},
      {"ip6-localhost", {"::1"}},
      {"printer.school.example", {"10.0.0.5", "2001:db8::5"}},
      {"printer", {"10.0.0.5", "10.0.0.6"}},
      {"printer.school", {}},
      {"loopback", {}},
      {"", {}},
      {".", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(lookupHostsText(hosts, c.Name)), c.Want) << c.Name;
}

TEST(CandidateNames, Table) {
  // A default config has Ndots 1; each case sets it.
  ResolverConfig config;
  config.Search = {"school.example", "example"};
  struct Case {
    std::string_view Name;
    int Ndots;
    Names Want;
  };
  const Case cases[] = {
      {"www", 1, {"www.school.example", "www.example", "www"}},
      {"www.cn", 1, {"www.cn", "www.cn.school.example", "www.cn.example"}},
      {"www.cn", 2, {"www.cn.school.example", "www.cn.example", "www.cn"}},
      {"www", 0, {"www", "www.school.example", "www.example"}},
      {"www.cn.", 5, {"www.cn"}},
      {"", 1, {}},
      {".", 1, {}},
  };
  for (const Case& c : cases) {
    config.Ndots = c.Ndots;
    EXPECT_EQ(candidateNames(c.Name, config), c.Want) << c.Name << " ndots " << c.Ndots;
  }
  // With no search list, the only candidate is the name itself.
  ResolverConfig noSearch;
  EXPECT_EQ(candidateNames("www", noSearch), Names{"www"});
}

}  // namespace
}  // namespace netcheck
