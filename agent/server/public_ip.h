// The school's public (NAT egress) address as the collection server sees it.
// Empty text on any failure.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

std::string getPublicIP();

// The same query against the server at `serverURL` (an https base URL).
std::string getPublicIPFrom(std::string_view serverURL);

}  // namespace netcheck
