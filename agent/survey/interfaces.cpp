/*
 * Gathers the host's IPv4 interface view. getInterfacesInfo reads the outbound address and the
 * resolver's nameservers and dumps links and addresses over netlink. collectInterfaces then
 * filters them, and the summary string and outbound label are rendered from the filtered list. The
 * filtering and formatting functions take plain vectors, so they can be tested without the kernel.
 */
#include "agent/survey/interfaces.h"

#include <net/if.h>

#include <optional>

#include "agent/survey/outbound_ip.h"
#include "agent/survey/resolv_conf.h"
#include "util/address.h"
#include "util/text.h"

namespace netcheck {

namespace {

// The interface name shown when the outbound address lies on no listed one.
constexpr std::string_view kUnknownInterface = "未知";

}  // namespace

std::vector<InterfaceDetails> collectInterfaces(const std::vector<NetworkLink>& links,
                                                const std::vector<LinkAddress>& addresses,
                                                const std::vector<std::string>& nameservers) {
  std::vector<InterfaceDetails> details;
  for (const NetworkLink& link : links) {
    // Only IFF_UP is required and carrier (IFF_RUNNING) is not checked, so an up link without
    // carrier is still listed.
    if ((link.Flags & IFF_UP) == 0 || (link.Flags & IFF_LOOPBACK) != 0) continue;
    InterfaceDetails detail{link.Name, {}, nameservers};
    for (const LinkAddress& address : addresses) {
      if (address.Index != link.Index) continue;
      std::optional<in_addr> v4 = ipv4Form(address.IP);
      if (!v4 || isLoopback(address.IP)) continue;
      detail.IPs.push_back(formatIPv4(*v4));
    }
    // A link left with no usable address is dropped, which keeps IPs non-empty in every entry.
    if (!detail.IPs.empty()) details.push_back(std::move(detail));
  }
  return details;
}

std::string formatInterfacesSummary(const std::vector<InterfaceDetails>& details) {
  std::vector<std::string> items;
  items.reserve(details.size());
  for (const InterfaceDetails& detail : details) {
    items.push_back(detail.Name + "|" + join(detail.IPs, ",") + "|" + join(detail.DNS, ","));
  }
  return join(items, ";");
}

std::string formatOutbound(const std::vector<InterfaceDetails>& details,
                           const std::string& outboundIP) {
  if (outboundIP.empty()) return "";
  std::string_view name = kUnknownInterface;
  for (const InterfaceDetails& detail : details) {
    for (const std::string& ip : detail.IPs) {
      // There is no break, so a later interface holding the same address overrides an earlier one
      // and the last match wins.
      if (ip == outboundIP) name = detail.Name;
    }
  }
  return std::string(name) + " (" + outboundIP + ")";
}

InterfacesInfo getInterfacesInfo() {
  std::string outboundIP = getOutboundIP();
  std::vector<std::string> nameservers = readNameservers();

  InterfacesInfo info;
  std::optional<NetlinkDump> links = dumpLinks();
  // Addresses are dumped only when the link dump succeeded. If either fails, Details and Summary
  // stay empty, and a non-empty outbound address is then labelled 未知.
  std::optional<NetlinkDump> addresses = links ? dumpAddresses() : std::nullopt;
  if (links && addresses) {
    info.Details = collectInterfaces(parseLinks(*links), parseAddresses(*addresses), nameservers);
  }
  info.Summary = formatInterfacesSummary(info.Details);
  info.Outbound = formatOutbound(info.Details, outboundIP);
  return info;
}

}  // namespace netcheck
