// The probe against a real DNS server (fake_dns_server.py) on port 53 of the
// namespace's loopback, with bind-mounted resolver files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/common/netns_test_support.h"
#include "agent/probe/address_order.h"
#include "agent/probe/probe.h"

namespace netcheck {
namespace {

using testing::BackgroundProcess;
using testing::bindMountText;

// Three nameservers that nothing answers for: every exchange of
// resolveDomainWithDNS must reach its dnsServer instead.
constexpr std::string_view kThreeServers =
    "nameserver 192.0.2.1\n"
    "nameserver 192.0.2.2\n"
    "nameserver 192.0.2.3\n";

// One query as the server logged it.
struct LoggedQuery {
  // Each field holds the text logField found for its key, or is empty when the line lacks the key.
  // Id stays text, so the first test compares IDs as strings.
  std::string Transport, Server, Name, Type, Id;
};

// The value of `key` in one log line, which json.dumps writes as
// "key": "text" or "key": 123.
std::string logField(std::string_view line, std::string_view key) {
  // The marker carries the quotes, colon and space. Example: for line {"name": "a.test", "id": 7}
  // and key id, the value starts at 7}.
  std::string marker = "\"" + std::string(key) + "\": ";
  size_t at = line.find(marker);
  // A missing key gives the empty string, which count treats as a mismatch for any nonempty
  // filter.
  if (at == std::string_view::npos) return "";
  std::string_view value = line.substr(at + marker.size());
  // A quoted value runs from after its opening quote to the next quote: "a.test" gives a.test.
  if (value.starts_with('"')) return std::string(value.substr(1, value.find('"', 1) - 1));
  // An unquoted value runs to the next comma or closing brace: 7} gives 7.
  return std::string(value.substr(0, value.find_first_of(",}")));
}

// The server's config for one name: its A and AAAA rules as JSON objects.
std::string oneName(std::string_view name, std::string_view A, std::string_view AAAA = "{}") {
  // Example: oneName("x.test", R"({"silent": true})") gives {"names": {"x.test": {"A": {"silent":
  // true}, "AAAA": {}}}}, an empty AAAA rule object by default.
  return R"({"names": {")" + std::string(name) + R"(": {"A": )" + std::string(A) + R"(, "AAAA": )" +
         std::string(AAAA) + "}}}";
}

// The config shared by several tests: mobile.test with one A answer and no AAAA rule.
constexpr std::string_view kMobile =
    R"({"names": {"mobile.test": {"A": {"answers": ["112.0.0.139"]}}}})";

// The text with the local port of a "LOCAL->REMOTE" socket pair replaced by
// PORT, since the kernel picks it.
std::string withPortMasked(std::string text) {
  size_t arrow = text.find("->");
  // Text without an arrow is returned unchanged, and only the first arrow's port is masked.
  if (arrow == std::string::npos) return text;
  size_t start = arrow;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  return text.replace(start, arrow - start, "PORT");
}

class ProbeNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::loopbackUp());
    // A host name without a dot: no search list comes from it.
    ASSERT_EQ(sethostname("vm", 2), 0);
  }

  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the directory's name.
    char pattern[] = "/tmp/probe-netns-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Baseline files for every test: localhost only in hosts, files before dns, and three
    // nameservers with nothing behind them. Tests mount other contents over these as needed.
    ASSERT_TRUE(bindMountText("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"));
    ASSERT_TRUE(bindMountText("/etc/nsswitch.conf", "hosts: files dns\n"));
    ASSERT_TRUE(bindMountText("/etc/resolv.conf", kThreeServers));
  }

  void TearDown() override {
    // The server is stopped before the directory holding its config and log is removed.
    server_.reset();
    testing::sh("rm -rf " + dir_);
  }

  // Gives the server `config` and an empty log, starting it on the given
  // addresses (port 53) when it is not running yet: the server reads its
  // config for every query, and a start costs a second.
  void startServer(std::string_view config, std::vector<std::string> addresses = {"127.0.0.1"}) {
    // The config goes to a .new file and is renamed over the old one. A server reading it for a
    // query therefore sees the whole old text or the whole new text, never a half-written file.
    std::string configPath = dir_ + "/config.json";
    std::ofstream(configPath + ".new") << config;
    ASSERT_EQ(std::rename((configPath + ".new").c_str(), configPath.c_str()), 0);
    // Truncating the log makes every count after this call see only the queries that follow.
    std::ofstream(logPath(), std::ios::trunc).close();
    // A running server keeps its listen addresses. Later calls change only config and log, so the
    // addresses argument matters only on a test's first call.
    if (server_) return;
    std::string ready = dir_ + "/ready";
    std::vector<std::string> argv = {
        "python3",  testing::sourceDir() + "/agent/probe/fake_dns_server.py",
        "--config", configPath,
        "--log",    logPath(),
        "--ready",  ready};
    // The listen addresses come last, after the named options.
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    server_ = std::make_unique<BackgroundProcess>(argv);
    ASSERT_TRUE(server_->running());
    // The server creates the ready file once it is listening. Waiting for it keeps the first query
    // from reaching a closed port.
    ASSERT_TRUE(testing::waitForFile(ready, 20));
  }

  // Every query the server logged.
  std::vector<LoggedQuery> queries() const {
    // Reads the whole log again on each call, one JSON object per line. Each count therefore
    // covers every query logged so far.
    std::vector<LoggedQuery> entries;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) {
      entries.push_back({logField(line, "transport"), logField(line, "server"),
                         logField(line, "name"), logField(line, "type"), logField(line, "id")});
    }
    return entries;
  }

  // How many logged queries match the given field values ("" matches any).
  int count(std::string_view type, std::string_view transport = "",
            std::string_view name = "") const {
    // Example: count("A", "udp", "mobile.test") counts UDP A queries for that name, and count("")
    // counts every logged query.
    int n = 0;
    for (const LoggedQuery& entry : queries()) {
      if (!type.empty() && entry.Type != type) continue;
      if (!transport.empty() && entry.Transport != transport) continue;
      if (!name.empty() && entry.Name != name) continue;
      ++n;
    }
    return n;
  }

  std::string logPath() const { return dir_ + "/queries.log"; }

  // Created by SetUp and removed with its contents in TearDown.
  std::string dir_;
  std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(ProbeNetnsTest, LabelsEveryAnswerAndSendsEveryQueryToTheChosenServer) {
  // ::1 is reachable here, 2001:db8::1 is not: the sort moves ::1 first.
  startServer(R"({"names": {
    "mobile.test": {"A": {"answers": ["112.0.0.139"]}},
    "lines.test": {"A": {"answers": ["218.0.0.189", "221.0.0.130"]}},
    "edu.test": {"A": {"answers": ["166.111.0.61"]}},
    "fake.test": {"A": {"answers": ["198.18.7.9"]}},
    "dual.test": {"A": {"answers": ["112.0.0.139"]}, "AAAA": {"answers": ["2001:db8::1"]}},
    "v6only.test": {"AAAA": {"answers": ["64:ff9b::c612:5"]}},
    "compat.test": {"AAAA": {"answers": ["::c612:5"]}},
    "v6pair.test": {"AAAA": {"answers": ["2001:db8::1", "::1"]}}}})");
  struct Case {
    std::string_view Name;
    std::string_view Want;
  };
  // dual.test keeps only its IPv4 answer, because formatProbeResult prefers IPv4 forms. v6only,
  // compat and v6pair have none, so every address is listed, v6pair in its sorted order.
  const Case cases[] = {
      {"mobile.test", "112.0.0.139 (移动)"},
      {"lines.test", "218.0.0.189 (电信), 221.0.0.130 (联通)"},
      {"edu.test", "166.111.0.61 (教育网)"},
      {"fake.test", "198.18.7.9 (移动)"},
      {"dual.test", "112.0.0.139 (移动)"},
      {"v6only.test", "64:ff9b::c612:5 (移动)"},
      {"compat.test", "::c612:5 (移动)"},  // IPv4-compatible: IPv6, in hexadecimal
      {"v6pair.test", "::1 (未知), 2001:db8::1 (未知)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveDomainWithDNS(c.Name, "127.0.0.1"), c.Want) << c.Name;
    EXPECT_EQ(count("A", "udp", c.Name), 1) << c.Name;
    EXPECT_EQ(count("AAAA", "udp", c.Name), 1) << c.Name;
  }
  for (const LoggedQuery& entry : queries()) EXPECT_EQ(entry.Server, "127.0.0.1:53");
  // Query IDs are drawn afresh, not fixed.
  std::set<std::string> ids;
  for (const LoggedQuery& entry : queries()) ids.insert(entry.Id);
  // Eight names times A and AAAA make 16 queries. More than one distinct ID among them shows the
  // IDs are not fixed.
  EXPECT_GT(ids.size(), 1u);
}

TEST_F(ProbeNetnsTest, SilentServerFailsAfterOneExchangePerListedServer) {
  ASSERT_TRUE(bindMountText("/etc/resolv.conf",
                            std::string(kThreeServers) + "options timeout:1 attempts:1\n"));
  // Silent rules for both types make every exchange time out.
  startServer(oneName("silent.test", R"({"silent": true})", R"({"silent": true})"));
  EXPECT_EQ(withPortMasked(resolveDomainWithDNS("silent.test", "127.0.0.1")),
            "解析失败: lookup silent.test on 192.0.2.3:53: "
            "read udp 127.0.0.1:PORT->127.0.0.1:53: i/o timeout");
  EXPECT_EQ(count("A"), 3);
  EXPECT_EQ(count("AAAA"), 3);
}

// A server failure is met by retrying on every listed server, and the final error names the last
// one, 192.0.2.3.
TEST_F(ProbeNetnsTest, FailingServerIsAskedOncePerListedServer) {
  struct Case {
    std::string_view What;
    std::string_view Rule;
    std::string_view Reason;
  };
  // SERVFAIL and REFUSED both read as server misbehaving. A reply with aa and ra both cleared
  // reads as lame referral.
  const Case cases[] = {
      {"SERVFAIL", R"({"rcode": 2})", "server misbehaving"},
      {"REFUSED", R"({"rcode": 5, "ra": false})", "server misbehaving"},
      {"lame referral", R"({"aa": false, "ra": false})", "lame referral"},
  };
  for (const Case& c : cases) {
    // The running server is reused, so each case swaps the config and clears the log before its
    // counts.
    startServer(oneName("fail.test", c.Rule, c.Rule));
    EXPECT_EQ(resolveDomainWithDNS("fail.test", "127.0.0.1"),
              "解析失败: lookup fail.test on 192.0.2.3:53: " + std::string(c.Reason))
        << c.What;
    EXPECT_EQ(count("A"), 6) << c.What;  // 2 attempts x 3 servers
    EXPECT_EQ(count("AAAA"), 6) << c.What;
  }
}

// The host name has no dot and resolv.conf has no search line, so nowhere.test is the only
// candidate name. Its nonexistence ends the lookup at the first listed server, with no retries.
TEST_F(ProbeNetnsTest, NonexistentNameEndsAtTheFirstReply) {
  startServer(R"({"names": {}})");
  EXPECT_EQ(resolveDomainWithDNS("nowhere.test", "127.0.0.1"),
            "解析失败: lookup nowhere.test on 192.0.2.1:53: no such host");
  EXPECT_EQ(count("A"), 1);
  EXPECT_EQ(count("AAAA"), 1);
}

// A failure on one type does not fail the lookup when the other type answered. The answer received
// is still shown.
TEST_F(ProbeNetnsTest, OneFailingQueryLeavesTheOthersAnswers) {
  ASSERT_TRUE(bindMountText("/etc/resolv.conf", "nameserver 192.0.2.1\noptions timeout:1\n"));
  // The AAAA failure is a timeout in one pass and SERVFAIL in the other; neither discards the A
  // answer.
  for (std::string_view failure : {R"({"silent": true})", R"({"rcode": 2})"}) {
    startServer(oneName("half.test", R"({"answers": ["218.0.0.189"]})", failure));
    EXPECT_EQ(resolveDomainWithDNS("half.test", "127.0.0.1"), "218.0.0.189 (电信)") << failure;
    EXPECT_EQ(count("A"), 1) << failure;
    EXPECT_EQ(count("AAAA"), 2) << failure;  // attempts:2 over one server
  }
}

TEST_F(ProbeNetnsTest, TruncatedReplyIsAskedAgainOverUDPAndTaken) {
  // A reply flagged truncated, with its answers whole.
  constexpr std::string_view whole = R"({"answers": ["218.0.0.189"], "truncate": true})";
  // A reply cut inside its first record, for the first reply only; later replies for the name come
  // whole.
  constexpr std::string_view cutOnce =
      R"({"answers": ["218.0.0.189"], "truncate": "cut", "truncate_replies": 1})";
  // A reply cut inside its first record, every time.
  constexpr std::string_view cutAlways = R"({"answers": ["218.0.0.189"], "truncate": "cut"})";
  struct Case {
    std::string_view What;
    std::string_view Options;
    std::string_view A, AAAA;
    std::string_view Want;
    int QueriesA;  // use-vc: the first exchange already counts as the stream one
  };
  // A truncated reply leads to a second exchange. Because the connect function dials UDP whatever
  // transport is asked, that exchange also goes over UDP, and its reply is taken.
  const Case cases[] = {
      {"answers kept", "", whole, "{}", "218.0.0.189 (电信)", 2},
      {"answers kept, use-vc", "options use-vc\n", whole, "{}", "218.0.0.189 (电信)", 1},
      // Only header and question decode: asked again at once, within the
      // one attempt, not after its timeout.
      {"cut in its first record", "options attempts:1\n", cutOnce, "{}", "218.0.0.189 (电信)", 2},
      // The second reply is final: cut again, it tells nothing.
      {"cut every time", "options attempts:1\n", cutAlways, cutAlways,
       "解析失败: lookup big.test on 192.0.2.1:53: server misbehaving", 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        bindMountText("/etc/resolv.conf", "nameserver 192.0.2.1\n" + std::string(c.Options)));
    startServer(oneName("big.test", c.A, c.AAAA));
    EXPECT_EQ(resolveDomainWithDNS("big.test", "127.0.0.1"), c.Want) << c.What;
    EXPECT_EQ(count("A", "udp"), c.QueriesA) << c.What;
    // No query ever arrives over TCP, not even the stream retry.
    EXPECT_EQ(count("", "tcp"), 0) << c.What;
  }
}

// A record that does not decode ends the reading of the answer section, but the addresses decoded
// before it are kept. This is checked over UDP through dnsServer and over TCP through the system
// resolver with use-vc.
TEST_F(ProbeNetnsTest, RecordThatDoesNotDecodeKeepsTheAddressesBeforeIt) {
  struct Case {
    std::string_view ResolvConf;
    std::string_view DNSServer;
  };
  const Case cases[] = {
      {"nameserver 192.0.2.1\n", "127.0.0.1"},         // over UDP
      {"nameserver 127.0.0.1\noptions use-vc\n", ""},  // over TCP
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(bindMountText("/etc/resolv.conf", c.ResolvConf));
    startServer(oneName("broken.test",
                        R"({"answers": ["218.0.0.189", "221.0.0.130"], "broken_record_at": 1})"));
    EXPECT_EQ(resolveDomainWithDNS("broken.test", c.DNSServer), "218.0.0.189 (电信)")
        << c.ResolvConf;
    // One A query: the partial answer is taken, not asked again.
    EXPECT_EQ(count("A"), 1) << c.ResolvConf;
  }
}

// The server first replies with a mismatched ID. The resolver skips that reply within the same
// exchange, so only one A query is logged.
TEST_F(ProbeNetnsTest, ReplyWithAnotherIDIsPassedOver) {
  startServer(oneName("spoof.test", R"({"answers": ["112.0.0.139"], "wrong_id_first": true})"));
  EXPECT_EQ(resolveDomainWithDNS("spoof.test", "127.0.0.1"), "112.0.0.139 (移动)");
  EXPECT_EQ(count("A"), 1);
}

TEST_F(ProbeNetnsTest, HostsFileInNameServiceOrder) {
  struct Case {
    std::string_view Nsswitch;
    std::string_view Name;
    std::string_view Want;
    int Queries;
  };
  // With files first, hosts answers and no query goes out. With dns first, an A and an AAAA query
  // go out, and the server's answer wins over the hosts entry for both.test.
  const Case cases[] = {
      {"hosts: files dns\n", "hosted.test", "218.0.0.189 (电信)", 0},
      {"", "hosted.test", "218.0.0.189 (电信)", 0},  // no hosts line: files first
      {"hosts: dns files\n", "hosted.test", "218.0.0.189 (电信)", 2},
      {"hosts: dns files\n", "both.test", "112.0.0.139 (移动)", 2},
      {"hosts: files dns\n", "both.test", "221.0.0.130 (联通)", 0},
  };
  ASSERT_TRUE(bindMountText("/etc/hosts",
                            "127.0.0.1 localhost\n"
                            "218.0.0.189 hosted.test\n"
                            "221.0.0.130 both.test\n"));
  for (const Case& c : cases) {
    ASSERT_TRUE(bindMountText("/etc/nsswitch.conf", c.Nsswitch));
    // The server knows only both.test, so a DNS lookup of hosted.test finds nothing and the hosts
    // entry answers instead.
    startServer(oneName("both.test", R"({"answers": ["112.0.0.139"]})"));
    EXPECT_EQ(resolveDomainWithDNS(c.Name, "127.0.0.1"), c.Want) << c.Nsswitch << c.Name;
    // count("") counts every query: 0 when files answered, 2 (A and AAAA) when DNS was asked.
    EXPECT_EQ(count(""), c.Queries) << c.Nsswitch << c.Name;
  }
}

TEST_F(ProbeNetnsTest, SystemResolverUsesTheConfiguredServers) {
  struct Case {
    std::string_view Options;
    std::string_view Name;
    int UDPA, TCPA;
  };
  const Case cases[] = {
      {"", "mobile.test", 1, 0},
      {"options use-vc\n", "mobile.test", 0, 1},
      {"", "big.test", 1, 1},  // truncated over UDP: asked again over TCP
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        bindMountText("/etc/resolv.conf", "nameserver 127.0.0.1\n" + std::string(c.Options)));
    startServer(R"({"names": {
      "mobile.test": {"A": {"answers": ["112.0.0.139"]}},
      "big.test": {"A": {"answers": ["112.0.0.139"], "truncate": true}}}})");
    // An empty dnsServer means the system resolver.
    EXPECT_EQ(resolveDomainWithDNS(c.Name, ""), "112.0.0.139 (移动)") << c.Options << c.Name;
    EXPECT_EQ(count("A", "udp"), c.UDPA) << c.Options << c.Name;
    EXPECT_EQ(count("A", "tcp"), c.TCPA) << c.Options << c.Name;
  }
}

TEST_F(ProbeNetnsTest, IPv6DnsServer) {
  // The server listens on ::1 only.
  startServer(kMobile, {"::1"});
  EXPECT_EQ(resolveDomainWithDNS("mobile.test", "::1"), "112.0.0.139 (移动)");
  // One A and one AAAA query. The log writes each arrival address bracketed, with its port.
  ASSERT_EQ(count(""), 2);
  for (const LoggedQuery& entry : queries()) EXPECT_EQ(entry.Server, "[::1]:53");
}

TEST_F(ProbeNetnsTest, ConnectionFailuresInTheSystemsWords) {
  ASSERT_TRUE(
      bindMountText("/etc/resolv.conf", "nameserver 192.0.2.1\noptions timeout:1 attempts:1\n"));
  struct Case {
    std::string_view DNSServer;
    std::string_view Want;
  };
  const Case cases[] = {
      {"127.0.0.2",
       "解析失败: lookup x.test on 192.0.2.1:53: "
       "read udp 127.0.0.1:PORT->127.0.0.2:53: read: connection refused"},
      {"192.0.2.9",
       "解析失败: lookup x.test on 192.0.2.1:53: "
       "dial udp 192.0.2.9:53: connect: network is unreachable"},
      {"2001:db8::9",
       "解析失败: lookup x.test on 192.0.2.1:53: "
       "dial udp [2001:db8::9]:53: connect: network is unreachable"},
      {"not-an-address",
       "解析失败: lookup x.test on 192.0.2.1:53: "
       "dial udp not-an-address:53: invalid IP address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withPortMasked(resolveDomainWithDNS("x.test", c.DNSServer)), c.Want) << c.DNSServer;
  }
}

// use-vc through the system resolver puts each exchange on TCP to 127.0.0.1. The server's tcp rule
// ends the stream in one of four ways.
TEST_F(ProbeNetnsTest, StreamFailuresInTheSystemsWords) {
  ASSERT_TRUE(bindMountText("/etc/resolv.conf",
                            "nameserver 127.0.0.1\noptions use-vc timeout:1 attempts:1\n"));
  struct Case {
    std::string_view Ending;
    std::string_view Reason;
  };
  // A close before any byte reads as EOF. A close inside the length prefix or inside the message
  // reads as unexpected EOF.
  const Case cases[] = {
      // The peer named as connected, not asked of the socket after the reset.
      {"reset", "read tcp 127.0.0.1:PORT->127.0.0.1:53: read: connection reset by peer"},
      {"close", "EOF"},
      {"cut_prefix", "unexpected EOF"},
      {"cut_message", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::string rule = R"({"answers": ["112.0.0.139"], "tcp": ")" + std::string(c.Ending) + R"("})";
    startServer(oneName("x.test", rule, rule));
    EXPECT_EQ(withPortMasked(resolveDomain("x.test")),
              "解析失败: lookup x.test on 127.0.0.1:53: " + std::string(c.Reason))
        << c.Ending;
    // One TCP A query, since there is a single nameserver and attempts:1.
    EXPECT_EQ(count("A", "tcp"), 1) << c.Ending;
  }
}

// A link-local nameserver with its zone written as the interface's name or
// its index, as dnsServer and in the resolver file.
TEST_F(ProbeNetnsTest, LinkLocalServerByZoneNameOrIndex) {
  // A veth pair gives nc0 a link-local address. nodad skips duplicate address detection, so the
  // address is usable at once.
  ASSERT_TRUE(
      testing::sh("ip link add nc0 type veth peer name nc1 && ip link set nc0 up && "
                  "ip link set nc1 up && ip -6 addr add fe80::53/64 dev nc0 nodad"));
  // if_nametoindex gives 0 for an unknown interface, which the next check rules out.
  std::string index = std::to_string(if_nametoindex("nc0"));
  ASSERT_NE(index, "0");
  // The server listens on the zoned address. Later startServer calls in this test reuse it, so
  // this stays its only listen address.
  startServer(kMobile, {"fe80::53%nc0"});
  // Each zone form is tried both as dnsServer and as a resolv.conf nameserver. resolv.conf goes
  // back to the three servers at the end of each pass, so the dnsServer check of the next pass
  // still depends on redirection.
  for (const std::string& zone : {std::string("nc0"), index}) {
    EXPECT_EQ(resolveDomainWithDNS("mobile.test", "fe80::53%" + zone), "112.0.0.139 (移动)")
        << zone;
    EXPECT_EQ(count("A", "udp"), 1) << zone;
    ASSERT_TRUE(bindMountText("/etc/resolv.conf", "nameserver fe80::53%" + zone + "\n"));
    startServer(kMobile);
    EXPECT_EQ(resolveDomain("mobile.test"), "112.0.0.139 (移动)") << zone;
    EXPECT_EQ(count("A", "udp"), 1) << zone;
    ASSERT_TRUE(bindMountText("/etc/resolv.conf", kThreeServers));
    startServer(kMobile);
  }
  // nc9 names no interface, so the endpoint is refused before any socket. The dial error keeps the
  // zone inside the brackets of its target text.
  EXPECT_EQ(resolveDomainWithDNS("mobile.test", "fe80::53%nc9"),
            "解析失败: lookup mobile.test on 192.0.2.3:53: "
            "dial udp [fe80::53%nc9]:53: invalid IP address");
}

// Every socket the resolver opens is closed on exec: a route command the run
// starts later inherits none of them.
TEST_F(ProbeNetnsTest, DialedSocketsCloseOnExec) {
  // The listener gives the TCP dial a peer on a loopback port. The UDP dial uses the same endpoint
  // and needs no listener.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  // address was bound with port 0, so getsockname reads back the port the kernel chose.
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Endpoint endpoint{*parseIPAddress("127.0.0.1"), ntohs(address.sin_port), 0};
  for (Transport transport : {Transport::kUDP, Transport::kTCP}) {
    Connection connection =
        dial(transport, endpoint, "127.0.0.1", Clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(connection.Socket.valid()) << connection.Error;
    // FD_CLOEXEC must be set on the returned socket for both transports.
    EXPECT_NE(fcntl(connection.Socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(ProbeNetnsTest, SortPutsRoutableDestinationsFirst) {
  std::vector<IPAddress> sorted = sortDestinations(
      {*parseIPAddress("2001:db8::1"), *parseIPAddress("127.0.0.1"), *parseIPAddress("::1")});
  std::vector<std::string> got;
  for (const IPAddress& address : sorted) got.push_back(formatIPAddress(address));
  EXPECT_EQ(got, (std::vector<std::string>{"::1", "127.0.0.1", "2001:db8::1"}));
  EXPECT_FALSE(sourceAddressFor(*parseIPAddress("192.0.2.1")));
  auto source = sourceAddressFor(*parseIPAddress("127.0.0.9"));
  ASSERT_TRUE(source);
  EXPECT_EQ(formatIPAddress(*source), "127.0.0.1");
}

}  // namespace
}  // namespace netcheck
