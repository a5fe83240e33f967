#include "agent/probe/stub_resolver.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "agent/probe/address_order.h"
#include "agent/probe/query_id.h"
#include "util/text.h"

namespace netcheck {
namespace {

constexpr uint16_t kDnsPort = 53;

// Moves the first nameserver of each query along the list under "rotate".
std::atomic<unsigned> gRotation{0};

// One query as it goes out, and how long each exchange of it may take.
struct Query {
  std::vector<uint8_t> Bytes;
  uint16_t Id = 0;
  std::string_view Name;
  uint16_t Type = 0;
  std::chrono::seconds Timeout{1};
};

// One exchange with its own full timeout, cut short at the lookup's `until`:
// a connection from the hook, the query, the reply.
ExchangeResult exchangeOnce(Transport kind, const Nameserver& server, const Query& query,
                            const ConnectFunction& connect, Deadline until) {
  Deadline now = Clock::now();
  if (now >= until) return {std::nullopt, std::string(kTimeoutReason)};
  Deadline deadline = now + query.Timeout < until ? now + query.Timeout : until;
  Connection connection = connect(kind, server, deadline);
  if (!connection.Error.empty()) return {std::nullopt, std::move(connection.Error)};
  if (!connection.Socket.valid()) return {std::nullopt, std::string(kServerMisbehaving)};
  return exchange(connection, query.Bytes, query.Id, query.Name, query.Type, deadline);
}

// What one nameserver says to the query: a truncated UDP reply is asked
// again over a stream, with a fresh timeout, and whatever that exchange
// brings is final, truncated or not. No reply is kNextServer.
ReplyOutcome askServer(Transport kind, const Nameserver& server, const Query& query,
                       const ConnectFunction& connect, Deadline until) {
  ExchangeResult result = exchangeOnce(kind, server, query, connect, until);
  if (result.Reply && result.Reply->TC && kind == Transport::kUDP) {
    result = exchangeOnce(Transport::kTCP, server, query, connect, until);
  }
  if (!result.Reply) return {ReplyVerdict::kNextServer, {}, std::move(result.Error)};
  return judgeReply(*result.Reply, query.Type);
}

// One query (one name, one type): up to `attempts` passes over the
// nameservers, one exchange per nameserver per pass.
LookupResult runQuery(std::string_view askedName, const std::string& name, uint16_t type,
                      const ResolverConfig& config, const ConnectFunction& connect,
                      Deadline until) {
  Query query{{},
              randomQueryID(),
              name,
              type,
              std::chrono::seconds(config.TimeoutSeconds < 1 ? 1 : config.TimeoutSeconds)};
  query.Bytes = buildQuery(query.Id, name, type);
  const std::vector<Nameserver>& servers = config.Nameservers;
  if (query.Bytes.empty() || servers.empty()) return {{}, lookupError(askedName, "", kNoSuchHost)};

  size_t count = servers.size();
  size_t start = config.Rotate ? gRotation.fetch_add(1) % count : 0;
  Transport kind = config.UseTCP ? Transport::kTCP : Transport::kUDP;
  std::string lastError;
  for (int attempt = 0; attempt < config.Attempts || attempt == 0; ++attempt) {
    for (size_t i = 0; i < count; ++i) {
      const Nameserver& server = servers[(start + i) % count];
      ReplyOutcome outcome = askServer(kind, server, query, connect, until);
      if (outcome.Verdict == ReplyVerdict::kAnswer) return {std::move(outcome.Addresses), {}};
      std::string error = lookupError(askedName, server.HostPort, outcome.Error);
      if (outcome.Verdict == ReplyVerdict::kNoSuchHost) return {{}, std::move(error)};
      lastError = std::move(error);
    }
  }
  return {{}, lastError};
}

struct AnswerPair {
  LookupResult A;
  LookupResult AAAA;
};

// The A and AAAA queries of one candidate name: side by side on two threads,
// or one after the other under "single-request" or when no thread is to be had.
AnswerPair queryBothTypes(std::string_view name, const std::string& candidate,
                          const ResolverConfig& config, const ConnectFunction& connect,
                          Deadline until) {
  AnswerPair answers;
  std::thread worker;
  if (!config.SingleRequest) {
    try {
      worker = std::thread(
          [&] { answers.AAAA = runQuery(name, candidate, kTypeAAAA, config, connect, until); });
    } catch (const std::system_error&) {
      // No thread: the AAAA query runs after the A query.
    }
  }
  answers.A = runQuery(name, candidate, kTypeA, config, connect, until);
  if (worker.joinable()) {
    worker.join();
  } else {
    answers.AAAA = runQuery(name, candidate, kTypeAAAA, config, connect, until);
  }
  return answers;
}

// The A and AAAA queries of each candidate name in turn, until one gives an
// address. The error kept is the first one seen, unless a later one is for
// the name as it is asked.
LookupResult lookupDNS(std::string_view name, const ResolverConfig& config,
                       const ConnectFunction& connect, Deadline until) {
  std::string kept;
  for (const std::string& candidate : candidateNames(name, config)) {
    AnswerPair answers = queryBothTypes(name, candidate, config, connect, until);
    bool asAsked = candidate == withoutFinalDot(name);
    std::vector<IPAddress> addresses;
    for (const LookupResult* result : {&answers.A, &answers.AAAA}) {
      if (!result->Error.empty()) {
        if (kept.empty() || asAsked) kept = result->Error;
      } else {
        addresses.insert(addresses.end(), result->Addresses.begin(), result->Addresses.end());
      }
    }
    if (!addresses.empty()) return {std::move(addresses), {}};
  }
  return {{}, kept};
}

}  // namespace

Connection connectNameserver(Transport kind, const Nameserver& server, Deadline deadline) {
  Endpoint endpoint{server.Address, kDnsPort, 0};
  if (!server.Zone.empty()) endpoint.ScopeId = zoneIndex(server.Zone);
  return dial(kind, endpoint, server.HostPort, deadline);
}

ReplyOutcome judgeReply(const DnsReply& reply, uint16_t type) {
  switch (reply.Rcode) {
    case kRcodeNoError: {
      const std::vector<IPAddress>& addresses =
          type == kTypeA ? reply.AddressesA : reply.AddressesAAAA;
      if (!addresses.empty()) return {ReplyVerdict::kAnswer, addresses, {}};
      // Records that do not decode, and none of the asked type before them:
      // the reply says nothing either way.
      if (reply.RecordsCut) return {ReplyVerdict::kNextServer, {}, std::string(kServerMisbehaving)};
      // Nothing, and the server neither knows the zone nor recurses: it
      // sent a referral it should not have; another server may answer.
      if (reply.AnswerCount == 0 && !reply.AA && !reply.RA) {
        return {ReplyVerdict::kNextServer, {}, std::string(kLameReferral)};
      }
      return {ReplyVerdict::kNoSuchHost, {}, std::string(kNoSuchHost)};
    }
    case kRcodeNXDomain:
      return {ReplyVerdict::kNoSuchHost, {}, std::string(kNoSuchHost)};
    default:
      return {ReplyVerdict::kNextServer, {}, std::string(kServerMisbehaving)};
  }
}

std::string lookupError(std::string_view name, std::string_view server, std::string_view reason) {
  std::string text = "lookup " + std::string(name);
  if (!server.empty()) text += " on " + std::string(server);
  return text + ": " + std::string(reason);
}

LookupResult lookupIPAddresses(std::string_view name, const ResolverConfig& config,
                               const std::vector<HostSource>& hostsOrder,
                               std::string_view hostsText, const ConnectFunction& connect) {
  return lookupIPAddresses(name, config, hostsOrder, hostsText, connect, Deadline::max());
}

LookupResult lookupIPAddresses(std::string_view name, const ResolverConfig& config,
                               const std::vector<HostSource>& hostsOrder,
                               std::string_view hostsText, const ConnectFunction& connect,
                               Deadline until) {
  // An address needs no lookup.
  if (auto literal = parseIPAddress(name)) return {{*literal}, {}};

  static const std::vector<HostSource> kDefaultOrder = {HostSource::kFiles, HostSource::kDNS};
  std::string dnsError;
  for (HostSource source : hostsOrder.empty() ? kDefaultOrder : hostsOrder) {
    std::vector<IPAddress> found;
    if (source == HostSource::kFiles) {
      found = lookupHostsText(hostsText, name);
    } else {
      LookupResult result = lookupDNS(name, config, connect, until);
      found = std::move(result.Addresses);
      if (dnsError.empty()) dnsError = std::move(result.Error);
    }
    if (!found.empty()) return {sortDestinations(found), {}};
  }
  // Not in the hosts file, and DNS was not asked or gave no error of its own.
  if (dnsError.empty()) dnsError = lookupError(name, "", kNoSuchHost);
  return {{}, dnsError};
}

}  // namespace netcheck
