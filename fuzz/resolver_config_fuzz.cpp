// Feeds arbitrary text to the parsers of the resolver's system files: the
// survey's nameserver list and the stub resolver's resolv.conf, nsswitch.conf
// hosts line and hosts file. The first line is the name to look up (and the
// host name), the rest the file text. Each result keeps its documented bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/probe/resolver_config.h"
#include "agent/survey/resolv_conf.h"
#include "fuzz/fuzz_check.h"
#include "util/address.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netcheck;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view name = input.substr(0, newline);
  std::string_view text = newline == std::string_view::npos ? "" : input.substr(newline + 1);

  for (const std::string& nameserver : parseNameservers(input)) {
    check(parseIPAddress(nameserver).has_value());
    check(trimWhiteSpace(nameserver) == nameserver);
    check(input.find(nameserver) != std::string_view::npos);  // as written
  }

  ResolverConfig config = parseResolverConfig(text, name);
  check(!config.Nameservers.empty() && config.Nameservers.size() <= 3);
  for (const Nameserver& server : config.Nameservers) {
    check(!server.HostPort.empty());
    check(server.Zone.empty() || server.Address.Family == AF_INET6);
  }
  for (const std::string& suffix : config.Search) check(!suffix.empty());
  check(config.Ndots >= 0 && config.Ndots <= 15);
  check(config.TimeoutSeconds >= 1);
  check(config.Attempts >= 1);

  std::vector<HostSource> order = parseHostsOrder(input);
  check(!order.empty() && order.size() <= 2);

  lookupHostsText(text, name);
  std::vector<std::string> candidates = candidateNames(name, config);
  check(candidates.size() <= config.Search.size() + 1);
  return 0;
}
