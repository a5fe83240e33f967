// The local address this host uses for outbound traffic, found by connecting
// a UDP socket towards 8.8.8.8:53 (which sends nothing) and reading its local
// address. Empty text when it cannot be determined.
#pragma once

#include <string>

namespace netcheck {

std::string getOutboundIP();

}  // namespace netcheck
