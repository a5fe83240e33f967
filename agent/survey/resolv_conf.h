// The nameservers that the system's resolver file names, in file order with
// repeats, each exactly as written there. Never throws: an unreadable file,
// or one that is not a regular file (a FIFO, a device), gives an empty list;
// a line that does not name a valid address is skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The nameservers of a resolver file's text: every line that, trimmed of
// white space, begins with "nameserver " (lower case, one space) and whose
// rest, trimmed, is a complete IPv4 or IPv6 address text.
std::vector<std::string> parseNameservers(std::string_view text);

// parseNameservers over the contents of /etc/resolv.conf.
std::vector<std::string> readNameservers();

}  // namespace netcheck
