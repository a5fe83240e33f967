// The school's public (NAT egress) address as the collection server sees it.
// Empty text on any failure.
#pragma once

#include <string>

namespace netcheck {

std::string getPublicIP();

}  // namespace netcheck
