/*
 * Turns collected interface data into the report's values: the school name from a typed line, the
 * distinct DNS servers across all interfaces, and the outbound interface's first DNS server. It
 * also builds the report text, in which text from outside passes through escapeForDisplay.
 */
#include "agent/main/run.h"

#include <set>

#include "util/text.h"

namespace netcheck {

std::string schoolNameFrom(std::string_view line) {
  std::string_view name = trimWhiteSpace(line);
  // A line that is empty or only white space gives the fixed name.
  return name.empty() ? "未知学校" : std::string(name);
}

std::vector<std::string> uniqueDNS(const std::vector<InterfaceDetails>& details) {
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> taken;
  for (const InterfaceDetails& detail : details) {
    for (const std::string& dns : detail.DNS) {
      // Order of first appearance is kept, and empty or repeated entries are dropped: [a, b] and
      // [b, c] give a, b, c.
      if (!dns.empty() && taken.insert(dns).second) unique.push_back(dns);
    }
  }
  return unique;
}

std::string outboundIFName(std::string_view outIF) {
  return std::string(outIF.substr(0, outIF.find(' ')));
}

std::string outboundDNS(const std::vector<InterfaceDetails>& details, std::string_view ifName) {
  for (const InterfaceDetails& detail : details) {
    // The first interface of that name that has any DNS server decides; empty text when there is
    // none.
    if (detail.Name == ifName && !detail.DNS.empty()) return detail.DNS.front();
  }
  return "";
}

std::string formatReport(const ClientData& data, const std::vector<InterfaceDetails>& details,
                         std::string_view probeDomain) {
  std::string out = "\n";
  // The typed name, the server's answer and the resolver's words came from
  // outside.
  out += "学校名称:      " + escapeForDisplay(data.School) + "\n";
  out += "本地配置 IP:      " + data.OutboundIF + "\n";
  out += "NAT出口 IP:       " + escapeForDisplay(data.PublicIP) + "\n";
  out += "DNS拨测多线域名";
  out += probeDomain;
  out += "结果:  " + escapeForDisplay(data.C4Result) + "\n";
  out += "DNS配置信息:\n";
  for (const InterfaceDetails& detail : details) {
    out += "  > " + detail.Name + "\n";
    out += "    IP:  " + join(detail.IPs, ", ") + "\n";
    out += "    DNS: " + join(detail.DNS, ", ") + "\n";
  }
  return out;
}

std::string formatReportAndClosing(const ClientData& data,
                                   const std::vector<InterfaceDetails>& details,
                                   std::string_view probeDomain) {
  return formatReport(data, details, probeDomain) + std::string(kClosing);
}

}  // namespace netcheck
