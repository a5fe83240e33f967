/*
 * Tests how replies are judged, the lookup error format, and the lookup walk, driven through a
 * connector that refuses every connection with a numbered reason. Since no exchange ever succeeds,
 * the count and order of connect calls and the one error text kept show how attempts, servers,
 * rotate, use-vc, candidate names and the hosts/DNS order are walked. threeServers sets
 * single-request so the A query finishes before the AAAA query starts and calls arrive in a fixed
 * order. Lookups use the overload without a deadline.
 */
#include "agent/probe/stub_resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace netcheck {
namespace {

// Dereferences the parse result unchecked: only for literals that parse.
IPAddress ip(std::string_view text) { return *parseIPAddress(text); }

// The table walks judgeReply's branches. NOERROR with addresses of the asked type is an answer
// even if later records were cut. A cut with none of that type is kNextServer. No answers with
// neither AA nor RA is a lame referral. Any other NOERROR, such as CNAME-only, is no such host.
// NXDOMAIN ends the query, and every other rcode moves on even when records came with it.
TEST(JudgeReply, TellsAnswerFromEndAndRetry) {
  struct Case {
    std::string_view What;
    uint8_t Rcode;
    bool AA, RA;
    uint16_t AnswerCount;
    std::vector<IPAddress> A, AAAA;
    uint16_t Type;
    ReplyVerdict Want;
    std::string_view Reason;
    bool RecordsCut = false;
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
    reply.QR = true;
    reply.Rcode = c.Rcode;
    reply.AA = c.AA;
    reply.RA = c.RA;
    reply.AnswerCount = c.AnswerCount;
    reply.AddressesA = c.A;
    reply.AddressesAAAA = c.AAAA;
    reply.RecordsCut = c.RecordsCut;
    ReplyOutcome outcome = judgeReply(reply, c.Type);
    EXPECT_EQ(outcome.Verdict, c.Want) << c.What;
    EXPECT_EQ(outcome.Error, c.Reason) << c.What;
    // Every answer case holds exactly one address of the asked type, so one address back shows the
    // asked type's list was chosen.
    if (c.Want == ReplyVerdict::kAnswer) {
      EXPECT_EQ(outcome.Addresses.size(), 1u) << c.What;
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
    Transport Kind;
    std::string Server;
  };
  // The resolver may call connect from two threads at once; the lock keeps Calls and its numbering
  // consistent.
  std::mutex Mutex;
  std::vector<Call> Calls;

  // Captures this: the connector must outlive every lookup given the function.
  ConnectFunction function() {
    return [this](Transport kind, const Nameserver& server, Deadline) {
      std::lock_guard lock(Mutex);
      Calls.push_back({kind, server.HostPort});
      Connection connection;
      // The number is Calls.size() after the push, so the first call is "refused #1".
      connection.Error = "refused #" + std::to_string(Calls.size());
      return connection;
    };
  }
};

ResolverConfig threeServers() {
  ResolverConfig config;
  for (std::string_view text : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    Nameserver server;
    server.Address = ip(text);
    server.HostPort = std::string(text) + ":53";
    config.Nameservers.push_back(server);
  }
  config.Attempts = 2;
  config.SingleRequest = true;  // one query after the other: a fixed order of calls
  return config;
}

TEST(LookupIPAddresses, MakesAttemptsPassesOverEveryServerPerQuery) {
  RefusingConnector connector;
  // With no search list the only candidate is the name as asked, so every failed exchange replaces
  // the kept error.
  LookupResult result =
      lookupIPAddresses("probe.test", threeServers(), {HostSource::kDNS}, "", connector.function());
  ASSERT_EQ(connector.Calls.size(), 12u);  // 2 queries x 2 attempts x 3 servers
  for (size_t i = 0; i < connector.Calls.size(); ++i) {
    // Without rotate each pass starts at the first server, so calls cycle 1, 2, 3 through both
    // attempts of both queries.
    EXPECT_EQ(connector.Calls[i].Server, "192.0.2." + std::to_string(i % 3 + 1) + ":53") << i;
    // A refused connection brings no reply, so there is no truncation and no retry over TCP.
    EXPECT_EQ(connector.Calls[i].Kind, Transport::kUDP) << i;
  }
  EXPECT_TRUE(result.Addresses.empty());
  // The name as asked has one candidate: the AAAA query's last error wins.
  EXPECT_EQ(result.Error, "lookup probe.test on 192.0.2.3:53: refused #12");
}

TEST(LookupIPAddresses, UseVcAsksForStreams) {
  RefusingConnector connector;
  ResolverConfig config = threeServers();
  config.UseTCP = true;
  config.Attempts = 1;
  lookupIPAddresses("probe.test", config, {HostSource::kDNS}, "", connector.function());
  // 2 queries x 1 attempt x 3 servers, every one asked for a stream.
  ASSERT_EQ(connector.Calls.size(), 6u);
  for (const auto& call : connector.Calls) EXPECT_EQ(call.Kind, Transport::kTCP);
}

TEST(LookupIPAddresses, RotateMovesTheFirstServerFromQueryToQuery) {
  RefusingConnector connector;
  ResolverConfig config = threeServers();
  config.Rotate = true;
  config.Attempts = 1;
  lookupIPAddresses("probe.test", config, {HostSource::kDNS}, "", connector.function());
  ASSERT_EQ(connector.Calls.size(), 6u);
  // Character 8 of "192.0.2.N:53" is N; subtracting '1' gives the server index 0 to 2.
  auto index = [&](size_t call) { return connector.Calls[call].Server[8] - '1'; };
  for (size_t i = 0; i < 3; ++i) {
    // The rotation counter is shared across the process, so only positions relative to the first
    // call are checked; each query takes the next start, so the AAAA pass begins one server later
    // than the A pass.
    EXPECT_EQ(index(i), (index(0) + static_cast<int>(i)) % 3);          // A query
    EXPECT_EQ(index(3 + i), (index(0) + 1 + static_cast<int>(i)) % 3);  // AAAA query
  }
}

TEST(LookupIPAddresses, KeepsTheFirstErrorUnlessOneIsForTheNameAsAsked) {
  struct Case {
    std::string_view Name;
    int Ndots;
    std::string_view Want;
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
  // A fresh connector per case restarts the numbering from 1.
  for (const Case& c : cases) {
    RefusingConnector connector;
    ResolverConfig config = threeServers();
    config.Nameservers.resize(1);
    config.Attempts = 1;
    config.Ndots = c.Ndots;
    config.Search = {"corp.test"};
    LookupResult result =
        lookupIPAddresses(c.Name, config, {HostSource::kDNS}, "", connector.function());
    EXPECT_EQ(result.Error, c.Want) << c.Name << " ndots " << c.Ndots;
  }
}

// A literal is parsed before any source is consulted, so no connection is made and the literal is
// the result.
TEST(LookupIPAddresses, AddressLiteralNeedsNoQuery) {
  RefusingConnector connector;
  LookupResult result = lookupIPAddresses("2001:db8::5", threeServers(), {HostSource::kDNS}, "",
                                          connector.function());
  EXPECT_TRUE(connector.Calls.empty());
  ASSERT_EQ(result.Addresses.size(), 1u);
  EXPECT_EQ(formatIPAddress(result.Addresses[0]), "2001:db8::5");
  EXPECT_EQ(result.Error, "");
}

TEST(LookupIPAddresses, AsksHostsTextAndDNSInTheGivenOrder) {
  constexpr std::string_view kHosts = "192.0.2.7 hosted.test\n";
  struct Case {
    std::string_view What;
    std::vector<HostSource> Order;
    std::string_view Name;
    size_t WantCalls;
    std::string_view WantAddress;
  };
  // DNS first costs all 12 refused calls before the hosts text answers. DNS alone ends with an
  // error. An empty order falls back to files then dns. A miss in files alone makes no call and
  // still gets an error.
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
        lookupIPAddresses(c.Name, threeServers(), c.Order, kHosts, connector.function());
    EXPECT_EQ(connector.Calls.size(), c.WantCalls) << c.What;
    std::string got = result.Addresses.empty() ? "" : formatIPAddress(result.Addresses[0]);
    EXPECT_EQ(got, c.WantAddress) << c.What;
    // The error is empty exactly when an address was found.
    EXPECT_EQ(result.Error.empty(), !c.WantAddress.empty()) << c.What << ": " << result.Error;
  }
}

TEST(LookupIPAddresses, UnencodableNameFailsWithoutQuery) {
  RefusingConnector connector;
  // The name cannot be encoded as a query, so the lookup stops before any connection and the error
  // names no server.
  LookupResult result =
      lookupIPAddresses("bad..name", threeServers(), {HostSource::kDNS}, "", connector.function());
  EXPECT_TRUE(connector.Calls.empty());
  EXPECT_EQ(result.Error, "lookup bad..name: no such host");
}

}  // namespace
}  // namespace netcheck
