// The stub resolver's system configuration: /etc/resolv.conf, the hosts line
// of /etc/nsswitch.conf and /etc/hosts. Parsers take the text and are lenient
// (a malformed line is skipped); the readers turn an unreadable file, or one
// that is not a regular file (a FIFO never holds up the run), into the
// defaults a system resolver uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"

namespace netcheck {

struct Nameserver {
  IPAddress Address;
  std::string HostPort;   // "127.0.0.53:53", "[::1]:53": the text error messages name
  std::string Zone = {};  // "eth0" for "fe80::1%eth0" (in HostPort too); empty otherwise
};

struct ResolverConfig {
  std::vector<Nameserver> Nameservers;  // at most three; 127.0.0.1 and ::1 when none
  std::vector<std::string> Search;      // search suffixes, without final dots
  int Ndots = 1;                        // at most 15
  int TimeoutSeconds = 5;               // at least 1
  int Attempts = 2;                     // at least 1
  bool Rotate = false;
  bool UseTCP = false;         // use-vc, usevc, tcp
  bool SingleRequest = false;  // single-request: A, then AAAA
};

// Parses resolv.conf text. `hostName` is the host's name: when the text has no
// search or domain line, the part after its first dot is the search list. An
// option's value is read from its leading digits ("timeout:2s" is 2); one
// that is missing, not a number or below the minimum is the minimum (ndots 0,
// timeout 1, attempts 1), one above the maximum the maximum (15, 30, 5).
ResolverConfig parseResolverConfig(std::string_view text, std::string_view hostName);
ResolverConfig readResolverConfig();  // /etc/resolv.conf and gethostname()

enum class HostSource { kFiles, kDNS };

// The hosts line of nsswitch.conf as the sources to ask, in order. Only files
// and dns are understood; bracketed actions are ignored; when dns is absent
// the first other source stands in its place. No hosts line: files, dns.
std::vector<HostSource> parseHostsOrder(std::string_view nsswitchText);
std::vector<HostSource> readHostsOrder();  // missing file: files, dns

// The addresses that hosts-file text gives `name`: names matched without
// regard to ASCII case and a final dot, "#" comments anywhere, every matching
// line's addresses in file order.
std::vector<IPAddress> lookupHostsText(std::string_view hostsText, std::string_view name);
std::string readHostsText();  // /etc/hosts; unreadable: empty

// The names to query for `name`, in order: a name ending in a dot as it is; a
// name with at least ndots dots as it is, then with each search suffix; a name
// with fewer dots with each suffix first, then as it is. Names are returned
// without their final dot.
std::vector<std::string> candidateNames(std::string_view name, const ResolverConfig& config);

}  // namespace netcheck
