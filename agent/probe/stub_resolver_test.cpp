#include "agent/probe/stub_resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace netcheck {
namespace {

IPAddress ip(std::string_view text) { return *parseIPAddress(text); }

TEST(JudgeReply, TellsAnswerFromEndAndRetry) {
  struct Case {
    std::string_view what;
    uint8_t rcode;
    bool aa, ra;
    uint16_t answerCount;
    std::vector<IPAddress> a, aaaa;
    uint16_t type;
    ReplyVerdict want;
    std::string_view reason;
    bool recordsCut = false;
  };
  const IPAddress v4 = ip("192.0.2.1"), v6 = ip("2001:db8::1");
  using enum ReplyVerdict;
  // clang-format off
  const Case cases[] = {
      // what                             rcode           aa     ra     an a     aaaa  type       want          reason                cut
      {"A answer",                        kRcodeNoError,  false, true,  1, {v4}, {},   kTypeA,    kAnswer,      ""},
      {"AAAA answer",                     kRcodeNoError,  false, true,  1, {},   {v6}, kTypeAAAA, kAnswer,      ""},
      {"records of the other type only",  kRcodeNoError,  true,  true,  1, {},   {v6}, kTypeA,    kNoSuchHost,  "no such host"},
      {"CNAME only",                      kRcodeNoError,  false, true,  1, {},   {},   kTypeA,    kNoSuchHost,  "no such host"},
      {"no data, recursive",              kRcodeNoError,  false, true,  0, {},   {},   kTypeA,    kNoSuchHost,  "no such host"},
      {"no data, authoritative",          kRcodeNoError,  true,  false, 0, {},   {},   kTypeAAAA, kNoSuchHost,  "no such host"},
      {"lame referral",                   kRcodeNoError,  false, false, 0, {},   {},   kTypeA,    kNextServer,  "lame referral"},
      {"NXDOMAIN",                        kRcodeNXDomain, false, false, 0, {},   {},   kTypeA,    kNoSuchHost,  "no such host"},
      {"SERVFAIL",                        kRcodeServFail, false, true,  0, {},   {},   kTypeA,    kNextServer,  "server misbehaving"},
      {"REFUSED",                         kRcodeRefused,  false, false, 0, {},   {},   kTypeA,    kNextServer,  "server misbehaving"},
      {"NOTIMP",                          4,              false, true,  0, {},   {},   kTypeA,    kNextServer,  "server misbehaving"},
      {"SERVFAIL with records",           kRcodeServFail, false, true,  1, {v4}, {},   kTypeA,    kNextServer,  "server misbehaving"},
      {"records cut after an answer",     kRcodeNoError,  false, true,  2, {v4}, {},   kTypeA,    kAnswer,      "",                   true},
      {"records cut before any answer",   kRcodeNoError,  true,  true,  1, {},   {},   kTypeA,    kNextServer,  "server misbehaving", true},
      {"records cut, other type only",    kRcodeNoError,  true,  true,  2, {},   {v6}, kTypeA,    kNextServer,  "server misbehaving", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    DnsReply reply;
    reply.qr = true;
    reply.rcode = c.rcode;
    reply.aa = c.aa;
    reply.ra = c.ra;
    reply.answerCount = c.answerCount;
    reply.addressesA = c.a;
    reply.addressesAAAA = c.aaaa;
    reply.recordsCut = c.recordsCut;
    ReplyOutcome outcome = judgeReply(reply, c.type);
    EXPECT_EQ(outcome.verdict, c.want) << c.what;
    EXPECT_EQ(outcome.error, c.reason) << c.what;
    if (c.want == ReplyVerdict::kAnswer) {
      EXPECT_EQ(outcome.addresses.size(), 1u) << c.what;
    }
  }
}

TEST(LookupError, NamesTheServerWhenThereIsOne) {
  EXPECT_EQ(lookupError("probe.test", "[::1]:53", "no such host"),
            "lookup probe.test on [::1]:53: no such host");
  EXPECT_EQ(lookupError("probe.test", "", "no such host"), "lookup probe.test: no such host");
}

// Records every connection the resolver asks for and refuses it with a
// numbered reason, so that the order of exchanges shows in the error kept.
struct RefusingConnector {
  struct Call {
    Transport kind;
    std::string server;
  };
  std::mutex mutex;
  std::vector<Call> calls;

  ConnectFunction function() {
    return [this](Transport kind, const Nameserver& server, Deadline) {
      std::lock_guard lock(mutex);
      calls.push_back({kind, server.hostPort});
      Connection connection;
      connection.error = "refused #" + std::to_string(calls.size());
      return connection;
    };
  }
};

ResolverConfig threeServers() {
  ResolverConfig config;
  for (std::string_view text : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    Nameserver server;
    server.address = ip(text);
    server.hostPort = std::string(text) + ":53";
    config.nameservers.push_back(server);
  }
  config.attempts = 2;
  config.singleRequest = true;  // one query after the other: a fixed order of calls
  return config;
}

TEST(LookupIPAddresses, MakesAttemptsPassesOverEveryServerPerQuery) {
  RefusingConnector connector;
  LookupResult result =
      lookupIPAddresses("probe.test", threeServers(), {HostSource::kDNS}, "", connector.function());
  ASSERT_EQ(connector.calls.size(), 12u);  // 2 queries x 2 attempts x 3 servers
  for (size_t i = 0; i < connector.calls.size(); ++i) {
    EXPECT_EQ(connector.calls[i].server, "192.0.2." + std::to_string(i % 3 + 1) + ":53") << i;
    EXPECT_EQ(connector.calls[i].kind, Transport::kUDP) << i;
  }
  EXPECT_TRUE(result.addresses.empty());
  // The name as asked has one candidate: the AAAA query's last error wins.
  EXPECT_EQ(result.error, "lookup probe.test on 192.0.2.3:53: refused #12");
}

TEST(LookupIPAddresses, UseVcAsksForStreams) {
  RefusingConnector connector;
  ResolverConfig config = threeServers();
  config.useTCP = true;
  config.attempts = 1;
  lookupIPAddresses("probe.test", config, {HostSource::kDNS}, "", connector.function());
  ASSERT_EQ(connector.calls.size(), 6u);
  for (const auto& call : connector.calls) EXPECT_EQ(call.kind, Transport::kTCP);
}

TEST(LookupIPAddresses, RotateMovesTheFirstServerFromQueryToQuery) {
  RefusingConnector connector;
  ResolverConfig config = threeServers();
  config.rotate = true;
  config.attempts = 1;
  lookupIPAddresses("probe.test", config, {HostSource::kDNS}, "", connector.function());
  ASSERT_EQ(connector.calls.size(), 6u);
  auto index = [&](size_t call) { return connector.calls[call].server[8] - '1'; };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(index(i), (index(0) + static_cast<int>(i)) % 3);          // A query
    EXPECT_EQ(index(3 + i), (index(0) + 1 + static_cast<int>(i)) % 3);  // AAAA query
  }
}

TEST(LookupIPAddresses, KeepsTheFirstErrorUnlessOneIsForTheNameAsAsked) {
  struct Case {
    std::string_view name;
    int ndots;
    std::string_view want;
  };
  // One server, one attempt: calls 1, 2 are the first candidate's A and AAAA,
  // calls 3, 4 the second candidate's.
  const Case cases[] = {
      // probe.test.corp.test first, then probe.test as it is: its last error wins.
      {"probe.test", 2, "lookup probe.test on 192.0.2.1:53: refused #4"},
      // probe.test as it is first: its errors stand against the suffixed name's.
      {"probe.test", 1, "lookup probe.test on 192.0.2.1:53: refused #2"},
      // A final dot: one candidate, the name without it is the name as asked.
      {"probe.test.", 1, "lookup probe.test. on 192.0.2.1:53: refused #2"},
  };
  for (const Case& c : cases) {
    RefusingConnector connector;
    ResolverConfig config = threeServers();
    config.nameservers.resize(1);
    config.attempts = 1;
    config.ndots = c.ndots;
    config.search = {"corp.test"};
    LookupResult result =
        lookupIPAddresses(c.name, config, {HostSource::kDNS}, "", connector.function());
    EXPECT_EQ(result.error, c.want) << c.name << " ndots " << c.ndots;
  }
}

TEST(LookupIPAddresses, AddressLiteralNeedsNoQuery) {
  RefusingConnector connector;
  LookupResult result = lookupIPAddresses("2001:db8::5", threeServers(), {HostSource::kDNS}, "",
                                          connector.function());
  EXPECT_TRUE(connector.calls.empty());
  ASSERT_EQ(result.addresses.size(), 1u);
  EXPECT_EQ(formatIPAddress(result.addresses[0]), "2001:db8::5");
  EXPECT_EQ(result.error, "");
}

TEST(LookupIPAddresses, AsksHostsTextAndDNSInTheGivenOrder) {
  constexpr std::string_view kHosts = "192.0.2.7 hosted.test\n";
  struct Case {
    std::string_view what;
    std::vector<HostSource> order;
    std::string_view name;
    size_t wantCalls;
    std::string_view wantAddress;
  };
  const Case cases[] = {
      {"files first", {HostSource::kFiles, HostSource::kDNS}, "hosted.test", 0, "192.0.2.7"},
      {"no order: files first", {}, "hosted.test", 0, "192.0.2.7"},
      {"dns, then files", {HostSource::kDNS, HostSource::kFiles}, "hosted.test", 12, "192.0.2.7"},
      {"dns only", {HostSource::kDNS}, "hosted.test", 12, ""},
      {"files only, not in it", {HostSource::kFiles}, "other.test", 0, ""},
  };
  for (const Case& c : cases) {
    RefusingConnector connector;
    LookupResult result =
        lookupIPAddresses(c.name, threeServers(), c.order, kHosts, connector.function());
    EXPECT_EQ(connector.calls.size(), c.wantCalls) << c.what;
    std::string got = result.addresses.empty() ? "" : formatIPAddress(result.addresses[0]);
    EXPECT_EQ(got, c.wantAddress) << c.what;
    EXPECT_EQ(result.error.empty(), !c.wantAddress.empty()) << c.what << ": " << result.error;
  }
}

TEST(LookupIPAddresses, UnencodableNameFailsWithoutQuery) {
  RefusingConnector connector;
  LookupResult result =
      lookupIPAddresses("bad..name", threeServers(), {HostSource::kDNS}, "", connector.function());
  EXPECT_TRUE(connector.calls.empty());
  EXPECT_EQ(result.error, "lookup bad..name: no such host");
}

}  // namespace
}  // namespace netcheck
