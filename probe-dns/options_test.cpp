/*
 * Tests settingsFrom and parseCommandLine on accepted and refused input, and tests isHostName at
 * its limits. Each case passes a configuration text and arguments to settingsFrom and compares
 * either the settings or the exact error text, so any change to a message must be made here as
 * well.
 */
#include "probe-dns/options.h"

#include <gtest/gtest.h>

namespace netcheck::probedns {
namespace {

using Args = std::vector<std::string_view>;

TEST(ProbeDnsOptions, CommandLine) {
  // Mixed case, trailing dots and a space after the comma are all normalized. DefaultAnswer,
  // Database and OverrideFile keep their defaults because no option sets them.
  OptionsResult result = settingsFrom(
      "", {"--domain", "Probe.Example.EDU.cn.", "--ns", "ns1.example.edu.cn, NS2.example.edu.cn.",
           "--out", "/var/lib/x", "--ttl", "30", "--reload"});
  ASSERT_EQ(result.Error, "");
  const Settings& s = result.Values;
  EXPECT_EQ(s.Domain, "probe.example.edu.cn");
  EXPECT_EQ(s.NameServers, (std::vector<std::string>{"ns1.example.edu.cn", "ns2.example.edu.cn"}));
  EXPECT_EQ(s.OutDir, "/var/lib/x");
  EXPECT_EQ(s.Ttl, 30u);
  EXPECT_TRUE(s.Reload);
  EXPECT_EQ(s.DefaultAnswer, "192.0.2.1");
  EXPECT_EQ(s.Database, "/var/lib/location/database.db");
  EXPECT_EQ(s.OverrideFile, "");
}

TEST(ProbeDnsOptions, ConfigFileUnderCommandLine) {
  Args args = {"--config", "/etc/netcheck/probe-dns.conf", "--ttl", "120"};
  // parseCommandLine on its own only records the --config path.
  EXPECT_EQ(parseCommandLine(args).ConfigFile, "/etc/netcheck/probe-dns.conf");
  // A tab as the separator and an inline '#' comment on the override line are both accepted.
  OptionsResult result = settingsFrom(
      "# the probe domain of the region\n"
      "domain probe.example.edu.cn\n"
      "ns\tns1.example.edu.cn,ns2.example.edu.cn\n"
      "\n"
      "override /etc/netcheck/probe-dns.override  # our schools\n"
      "default-answer 192.0.2.53\n"
      "ttl 60\n"
      "db /srv/location.db\n"
      "out /var/lib/netcheck-probe-dns\n",
      args);
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.ConfigFile, "/etc/netcheck/probe-dns.conf");
  EXPECT_EQ(result.Values.Domain, "probe.example.edu.cn");
  EXPECT_EQ(result.Values.NameServers.size(), 2u);
  EXPECT_EQ(result.Values.OverrideFile, "/etc/netcheck/probe-dns.override");
  EXPECT_EQ(result.Values.DefaultAnswer, "192.0.2.53");
  EXPECT_EQ(result.Values.Ttl, 120u);  // the command line wins
  EXPECT_EQ(result.Values.Database, "/srv/location.db");
  EXPECT_EQ(result.Values.OutDir, "/var/lib/netcheck-probe-dns");
}

TEST(ProbeDnsOptions, Refused) {
  struct Case {
    std::string_view Config;
    probedns::Args Args;
    std::string_view Error;
  };
  // good holds the three needed options. with() appends to them, and a later option replaces an
  // earlier one of the same name.
  const Args good = {"--domain", "probe.example.edu.cn", "--ns", "ns1.example.edu.cn", "--out",
                     "/o"};
  auto with = [&](Args more) {
    Args all = good;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Each case trips one check. The NUL-byte case gives explicit lengths so that the string_view
  // keeps the bytes after the NUL. "ns1.example.edu.cn," yields an empty second name, which is why
  // that message ends in nothing.
  const Case cases[] = {
      {"", {"--ns", "ns1.example.edu.cn", "--out", "/o"}, "--domain is needed"},
      {"", with({"--domain", "probe_x.example"}), "not a domain name: probe_x.example"},
      {"", with({"--domain", "localhost"}), "not a domain name: localhost"},
      {"", with({"--domain", "-a.example"}), "not a domain name: -a.example"},
      {"", with({"--domain", "a..example"}), "not a domain name: a..example"},
      {"", with({"--domain", std::string_view("ab\0.example", 11)}),
       std::string_view("not a domain name: ab\0.example", 30)},
      {"", with({"--ns", "ns1.probe.example.edu.cn"}),
       "name server ns1.probe.example.edu.cn lies inside the probe zone; give one outside it"},
      {"", with({"--ns", "ns1.example.edu.cn,"}), "not a name server name: "},
      {"", {"--domain", "probe.example.edu.cn", "--out", "/o"}, "--ns is needed"},
      {"", {"--domain", "probe.example.edu.cn", "--ns", "ns1.example.edu.cn"}, "--out is needed"},
      {"", with({"--ttl", "0"}), "--ttl needs a number of seconds from 1 to 86400, not 0"},
      {"", with({"--ttl", "86401"}), "--ttl needs a number of seconds from 1 to 86400, not 86401"},
      {"", with({"--ttl", "6o"}), "--ttl needs a number of seconds from 1 to 86400, not 6o"},
      {"", with({"--default-answer", "2001:db8::1"}),
       "--default-answer needs an IPv4 address, not 2001:db8::1"},
      {"", with({"--default-answer", "218.0.0.189"}),
       "--default-answer 218.0.0.189 is the answer of 电信"},
      {"", with({"--bogus", "1"}), "unknown option: bogus"},
      {"", with({"--out"}), "--out needs a value"},
      {"", with({"stray"}), "unexpected argument: stray"},
      {"domain\n", good, "configuration line 1: want \"option value\""},
      {"\nreload yes\n", good, "configuration line 2: want \"option value\""},
      {"ttl 99999\n", good,
       "configuration line 1: --ttl needs a number of seconds from 1 to 86400, not 99999"},
      {"colour blue\n", good, "configuration line 1: unknown option: colour"},
  };
  for (const Case& c : cases) {
    // The expected error is streamed so that it labels a failing case in the output.
    EXPECT_EQ(settingsFrom(c.Config, c.Args).Error, c.Error) << c.Error;
  }
}

TEST(ProbeDnsOptions, HostNames) {
  EXPECT_TRUE(isHostName("probe.example.edu.cn"));
  EXPECT_TRUE(isHostName("probe.example.edu.cn."));
  EXPECT_TRUE(isHostName("a-1.b2"));
  // 63 characters is the longest label allowed, and 64 is one too many.
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(isHostName(label63 + ".cn"));
  EXPECT_FALSE(isHostName(label64 + ".cn"));
  std::string long253, long254;
  while (long253.size() < 253) long253 += "a.";
  long253.resize(253);  // ends in a label "a"
  // Pairs of "a." cut to 253 characters end in the label "a" and pass. One more 'a' makes 254
  // characters and fails.
  EXPECT_TRUE(isHostName(long253));
  EXPECT_FALSE(isHostName(long253 + "a"));
  EXPECT_FALSE(isHostName(""));
  EXPECT_FALSE(isHostName("."));
  EXPECT_FALSE(isHostName("a-.cn"));
  EXPECT_FALSE(isHostName("a b.cn"));
}

}  // namespace
}  // namespace netcheck::probedns
