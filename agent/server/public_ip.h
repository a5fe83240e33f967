// The school's public (NAT egress) address as the collection server sees it.
// Empty text on any failure.
#pragma once

#include <string>
#include <string_view>

#include "agent/server/https_client.h"

namespace netcheck {

std::string getPublicIP();

// The query's time bounds: the client's own and 5 s in all, redirects and
// body included.
HttpsLimits publicIPLimits();

// The same query against the server at `serverURL` (an https base URL), with
// the given time bounds (tests shorten them).
std::string getPublicIPFrom(std::string_view serverURL,
                            const HttpsLimits& limits = publicIPLimits());

}  // namespace netcheck
