#include "agent/probe/stub_resolver.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "agent/probe/address_order.h"
#include "agent/probe/query_id.h"

namespace netcheck {
namespace {

constexpr uint16_t kDnsPort = 53;

// Moves the first nameserver of each query along the list under "rotate".
std::atomic<unsigned> gRotation{0};

struct QueryResult {
  std::vector<IPAddress> addresses;
  std::string error;  // empty when addresses were found
};

// One exchange with its own full timeout, cut short at the lookup's `until`:
// a connection from the hook, the query, the reply.
ExchangeResult exchangeOnce(Transport kind, const Nameserver& server,
                            const std::vector<uint8_t>& query, uint16_t id,
                            std::string_view name, uint16_t type, std::chrono::seconds timeout,
                            const ConnectFunction& connect, Deadline until) {
  Deadline now = Clock::now();
  if (now >= until) return {std::nullopt, std::string(kTimeoutReason)};
  Deadline deadline = now + timeout < until ? now + timeout : until;
  Connection connection = connect(kind, server, deadline);
  if (!connection.error.empty()) return {std::nullopt, std::move(connection.error)};
  if (!connection.socket.valid()) return {std::nullopt, std::string(kServerMisbehaving)};
  return exchange(connection, query, id, name, type, deadline);
}

// One query (one name, one type): up to `attempts` passes over the
// nameservers, one exchange per nameserver per pass.
QueryResult runQuery(std::string_view askedName, const std::string& name, uint16_t type,
                     const ResolverConfig& config, const ConnectFunction& connect,
                     Deadline until) {
  uint16_t id = randomQueryID();
  std::vector<uint8_t> query = buildQuery(id, name, type);
  const std::vector<Nameserver>& servers = config.nameservers;
  if (query.empty() || servers.empty()) return {{}, lookupError(askedName, "", kNoSuchHost)};

  size_t count = servers.size();
  size_t start = config.rotate ? gRotation.fetch_add(1) % count : 0;
  Transport kind = config.useTCP ? Transport::TCP : Transport::UDP;
  std::chrono::seconds timeout(config.timeoutSeconds < 1 ? 1 : config.timeoutSeconds);
  std::string lastError;
  for (int attempt = 0; attempt < config.attempts || attempt == 0; ++attempt) {
    for (size_t i = 0; i < count; ++i) {
      const Nameserver& server = servers[(start + i) % count];
      ExchangeResult result =
          exchangeOnce(kind, server, query, id, name, type, timeout, connect, until);
      if (result.reply && result.reply->TC && kind == Transport::UDP) {
        // Truncated: once more over a stream, with a fresh timeout. Whatever
        // that exchange brings is final, truncated or not.
        result = exchangeOnce(Transport::TCP, server, query, id, name, type, timeout, connect,
                              until);
      }
      if (!result.reply) {
        lastError = lookupError(askedName, server.hostPort, result.error);
        continue;
      }
      ReplyOutcome outcome = judgeReply(*result.reply, type);
      switch (outcome.verdict) {
        case ReplyVerdict::Answer:
          return {std::move(outcome.addresses), {}};
        case ReplyVerdict::NoSuchHost:
          return {{}, lookupError(askedName, server.hostPort, outcome.reason)};
        case ReplyVerdict::NextServer:
          lastError = lookupError(askedName, server.hostPort, outcome.reason);
          break;
      }
    }
  }
  return {{}, lastError};
}

// The A and AAAA queries of each candidate name in turn, until one gives an
// address.
QueryResult lookupDNS(std::string_view name, const ResolverConfig& config,
                      const ConnectFunction& connect, Deadline until) {
  std::string kept;
  for (const std::string& candidate : candidateNames(name, config)) {
    QueryResult answerA;
    QueryResult answerAAAA;
    if (config.singleRequest) {
      answerA = runQuery(name, candidate, kTypeA, config, connect, until);
      answerAAAA = runQuery(name, candidate, kTypeAAAA, config, connect, until);
    } else {
      std::thread worker;
      try {
        worker = std::thread([&] {
          answerAAAA = runQuery(name, candidate, kTypeAAAA, config, connect, until);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the two queries run one after the other.
      }
      answerA = runQuery(name, candidate, kTypeA, config, connect, until);
      if (worker.joinable()) {
        worker.join();
      } else {
        answerAAAA = runQuery(name, candidate, kTypeAAAA, config, connect, until);
      }
    }

    bool asAsked = candidate == withoutFinalDot(name);
    std::vector<IPAddress> addresses;
    for (QueryResult* result : {&answerA, &answerAAAA}) {
      if (!result->error.empty()) {
        keepLookupError(kept, result->error, asAsked);
      } else {
        addresses.insert(addresses.end(), result->addresses.begin(), result->addresses.end());
      }
    }
    if (!addresses.empty()) return {std::move(addresses), {}};
  }
  return {{}, kept};
}

}  // namespace

Connection connectNameserver(Transport kind, const Nameserver& server, Deadline deadline) {
  Endpoint endpoint{server.address, kDnsPort, 0};
  if (!server.zone.empty()) endpoint.scopeId = zoneIndex(server.zone);
  return dial(kind, endpoint, server.hostPort, deadline);
}

ReplyOutcome judgeReply(const DnsReply& reply, uint16_t type) {
  switch (reply.RCODE) {
    case kRcodeNoError: {
      const std::vector<IPAddress>& addresses =
          type == kTypeA ? reply.addressesA : reply.addressesAAAA;
      if (!addresses.empty()) return {ReplyVerdict::Answer, addresses, {}};
      // Records that do not decode, and none of the asked type before them:
      // the reply says nothing either way.
      if (reply.recordsCut) return {ReplyVerdict::NextServer, {}, std::string(kServerMisbehaving)};
      // Nothing, and the server neither knows the zone nor recurses: it
      // sent a referral it should not have; another server may answer.
      if (reply.answerCount == 0 && !reply.AA && !reply.RA) {
        return {ReplyVerdict::NextServer, {}, std::string(kLameReferral)};
      }
      return {ReplyVerdict::NoSuchHost, {}, std::string(kNoSuchHost)};
    }
    case kRcodeNXDomain:
      return {ReplyVerdict::NoSuchHost, {}, std::string(kNoSuchHost)};
    default:
      return {ReplyVerdict::NextServer, {}, std::string(kServerMisbehaving)};
  }
}

std::string lookupError(std::string_view name, std::string_view server, std::string_view reason) {
  std::string text = "lookup " + std::string(name);
  if (!server.empty()) text += " on " + std::string(server);
  return text + ": " + std::string(reason);
}

void keepLookupError(std::string& kept, const std::string& error, bool forNameAsAsked) {
  if (kept.empty() || forNameAsAsked) kept = error;
}

LookupResult lookupIPAddresses(std::string_view name, const ResolverConfig& config,
                               const std::vector<HostSource>& hostsOrder,
                               const ConnectFunction& connect) {
  return lookupIPAddresses(name, config, hostsOrder, connect, Deadline::max());
}

LookupResult lookupIPAddresses(std::string_view name, const ResolverConfig& config,
                               const std::vector<HostSource>& hostsOrder,
                               const ConnectFunction& connect, Deadline until) {
  // An address needs no lookup.
  if (auto literal = parseIPAddress(name)) return {{*literal}, {}};

  static const std::vector<HostSource> kDefaultOrder = {HostSource::Files, HostSource::DNS};
  std::string dnsError;
  for (HostSource source : hostsOrder.empty() ? kDefaultOrder : hostsOrder) {
    std::vector<IPAddress> found;
    if (source == HostSource::Files) {
      found = lookupHostsFile(name);
    } else {
      QueryResult result = lookupDNS(name, config, connect, until);
      found = std::move(result.addresses);
      if (dnsError.empty()) dnsError = std::move(result.error);
    }
    if (!found.empty()) return {sortDestinations(found), {}};
  }
  // Not in the hosts file, and DNS was not asked or gave no error of its own.
  if (dnsError.empty()) dnsError = lookupError(name, "", kNoSuchHost);
  return {{}, dnsError};
}

}  // namespace netcheck
