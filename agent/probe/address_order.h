// Destination address selection (RFC 6724, section 6) for the stub
// resolver's answers: the rules that need no more than each destination and
// the source address the kernel would use for it (1, 2, 5, 6, 8, 9, 10) with
// the default policy table. A stable sort; it never fails.
#pragma once

#include <optional>
#include <vector>

#include "util/address.h"

namespace netcheck {

struct DestinationCandidate {
  IPAddress Destination;
  std::optional<IPAddress> Source;  // none: no route, the destination is unusable
};

// The destinations in order of preference; equal ones keep their order.
std::vector<IPAddress> orderDestinations(const std::vector<DestinationCandidate>& candidates);

// The source address the kernel picks for `destination`, found by connecting
// a UDP socket to it (nothing is sent); std::nullopt when it has no route.
std::optional<IPAddress> sourceAddressFor(const IPAddress& destination);

// orderDestinations with each source found by sourceAddressFor.
std::vector<IPAddress> sortDestinations(const std::vector<IPAddress>& destinations);

}  // namespace netcheck
