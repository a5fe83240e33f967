// The stub resolver: looks up the IPv4 and IPv6 addresses of a name as the
// system's resolver configuration says (hosts file and DNS in the name-service
// order, nameservers, search list, ndots, timeout, attempts, rotate, use-vc,
// single-request), asking a supplied function for every connection. Never
// throws; a failed lookup gives an error text "lookup NAME on SERVER: REASON".
// Every thread and socket it starts ends before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/probe/dns_exchange.h"
#include "agent/probe/dns_message.h"
#include "agent/probe/resolver_config.h"
#include "util/address.h"

namespace netcheck {

// Opens the connection for one exchange: the kind the resolver asks for, the
// configured nameserver it is meant for, and the exchange's deadline. Called
// from two threads at once when the IPv4 and IPv6 queries run side by side.
using ConnectFunction =
    std::function<Connection(Transport kind, const Nameserver& server, Deadline deadline)>;

// Connects to the configured nameserver itself, port 53.
Connection connectNameserver(Transport kind, const Nameserver& server, Deadline deadline);

// The outcome of a lookup, and of each query inside one.
struct LookupResult {
  std::vector<IPAddress> Addresses;  // a whole lookup's in destination-selection order
  std::string Error;                 // empty when addresses were found
};

// Looks up `name` (as given; a final dot makes it absolute). Addresses come
// from `hostsText` (the hosts file's text) or DNS, in `hostsOrder`, sorted by
// sortDestinations.
LookupResult lookupIPAddresses(std::string_view name, const ResolverConfig& config,
                               const std::vector<HostSource>& hostsOrder,
                               std::string_view hostsText, const ConnectFunction& connect);

// The same lookup given up at `until`: no exchange waits past it and none
// starts after it (its reason is "i/o timeout").
LookupResult lookupIPAddresses(std::string_view name, const ResolverConfig& config,
                               const std::vector<HostSource>& hostsOrder,
                               std::string_view hostsText, const ConnectFunction& connect,
                               Deadline until);

// --- Parts of the lookup that are plain data ---

// What one reply means for its query.
enum class ReplyVerdict {
  kAnswer,      // addresses of the asked type
  kNoSuchHost,  // the name or the data does not exist: no other server is asked
  kNextServer,  // the server failed: the next exchange may do better
};

struct ReplyOutcome {
  ReplyVerdict Verdict = ReplyVerdict::kNextServer;
  std::vector<IPAddress> Addresses;  // for kAnswer
  std::string Error;                 // for kNoSuchHost and kNextServer
};

ReplyOutcome judgeReply(const DnsReply& reply, uint16_t type);

// "lookup NAME on SERVER: REASON"; without a server "lookup NAME: REASON".
std::string lookupError(std::string_view name, std::string_view server, std::string_view reason);

}  // namespace netcheck
