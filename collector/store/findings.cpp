/*
 * Turns a record's probe result, its configured resolvers and the place of its egress address into
 * Findings. dnsLineOf takes the first probe answer whose label names a known line. findingOfProbe
 * compares that label with the egress line's label. listsPublicResolver parses each configured
 * entry as an address and compares its canonical text with kPublicResolvers. findingsOf works out
 * the DNS line once and hands it to findingOfProbe, so the stored DNSLine and Finding come from
 * one parse.
 */
#include "collector/store/findings.h"

#include "util/address.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// How the probe words a lookup that got no answer.
constexpr std::string_view kProbeFailurePrefix = "解析失败";
constexpr std::string_view kEntrySeparator = ", ";

// The label of one probe entry "addr (label)"; empty when it has none.
std::string_view entryLabel(std::string_view entry) {
  entry = trimWhiteSpace(entry);
  const std::size_t open = entry.rfind(" (");
  if (open == std::string_view::npos || !entry.ends_with(')')) return {};
  return entry.substr(open + 2, entry.size() - open - 3);
}

// The entries of a list joined with ", " (a bare "," also separates).
template <class Visit>
bool anyEntry(std::string_view list, Visit visit) {
  while (!list.empty()) {
    // With no comma, find gives npos and substr takes the rest. Trimming absorbs the space after
    // ", ". An empty segment, as in "a,,b", is still visited as "".
    const std::size_t comma = list.find(',');
    if (visit(trimWhiteSpace(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isPublicResolver(std::string_view text) {
  // Drops a "%zone" suffix; with no '%' the whole text stays.
  text = text.substr(0, text.find('%'));
  const auto address = parseIPAddress(text);
  if (!address) return false;
  // Comparing canonical text lets a different spelling of the same address, such as
  // "2400:3200:0::1", match a listed one.
  const std::string canonical = formatIPAddress(*address);
  for (std::string_view resolver : kPublicResolvers) {
    if (canonical == resolver) return true;
  }
  return false;
}

// The finding of a probe result whose DNS line (dnsLineOf) is known.
std::string_view findingOfProbe(std::string_view egressLine, std::string_view c4Result,
                                std::string_view dnsLine) {
  const std::string_view probe = trimWhiteSpace(c4Result);
  // A failure is decided before the line check, so a failed probe with an empty egress is still
  // kProbeFailed, and whitespace-only text counts as failed.
  if (probe.empty() || probe.starts_with(kProbeFailurePrefix)) return kProbeFailed;
  if (egressLine.empty() || dnsLine.empty()) return kLineUnknown;
  return dnsLine == egressLine ? kSameLine : kCrossLine;
}

}  // namespace

std::string dnsLineOf(std::string_view c4Result) {
  std::string line;
  // A failure text may end in something like "(电信)". Returning before the scan keeps that from
  // naming a line.
  if (trimWhiteSpace(c4Result).starts_with(kProbeFailurePrefix)) return line;
  anyEntry(c4Result, [&](std::string_view entry) {
    const std::string_view label = entryLabel(entry);
    // Labels that lineFromLabel rejects are skipped, so a later answer can still name the line.
    if (!lineFromLabel(label)) return false;
    line = std::string(label);
    return true;
  });
  return line;
}

bool listsPublicResolver(std::string_view configuredDNS) {
  return anyEntry(configuredDNS, isPublicResolver);
}

std::string_view findingOf(std::string_view egressLine, std::string_view c4Result) {
  return findingOfProbe(egressLine, c4Result, dnsLineOf(c4Result));
}

Findings findingsOf(const ClientData& data, const CarrierPlace& egress,
                    std::string_view locationDate) {
  Findings f;
  // With Line::kNone, EgressLine stays empty, which findingOfProbe reads as kLineUnknown.
  if (egress.CarrierLine != Line::kNone) f.EgressLine = std::string(lineLabel(egress.CarrierLine));
  f.EgressAS = egress.AsNumber;
  f.EgressASName = egress.AsName;
  f.LocationDate = std::string(locationDate);
  f.DNSLine = dnsLineOf(data.C4Result);
  f.Finding = std::string(findingOfProbe(f.EgressLine, data.C4Result, f.DNSLine));
  f.PublicDNS = listsPublicResolver(data.ConfiguredDNS);
  return f;
}

}  // namespace netcheck::collector
